// One inference of each acoustic model (bench_models.h), single-threaded, with the time of each
// layer as a counter (microseconds per inference). A model that uses a layer type the runner
// lacks is reported as skipped.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "bench/bench_models.h"
#include "platform/nn/net.h"
#include "platform/nn/tensor_file.h"

namespace {

void run_model(benchmark::State &state, const bench_models::Model &model)
{
    tnn::Net net;
    if (net.load_param(model.prefix + ".param") != 0) {
        state.SkipWithError(("cannot load: " + net.error()).c_str());
        return;
    }
    if (net.load_model(model.prefix + ".bin") != 0) {
        state.SkipWithError(net.error().c_str());
        return;
    }
    tnn::Mat in, out;
    std::string err;
    if (!model.input_file.empty()) {
        if (tnn::read_tensor_file(model.input_file, in, err) != 0) {
            state.SkipWithError(err.c_str());
            return;
        }
    } else {
        // The runtime's view of a mel window: int8 values as floats.
        std::vector<uint8_t> mel = bench_models::mel_window();
        in.create(80, 192, 1);
        for (size_t i = 0; i < mel.size(); i++)
            in.data()[i] = (float)(int8_t)(mel[i] / 2);
    }
    // One untimed run so that every buffer is allocated, as in the engine's steady state.
    if (net.input("the_inputs_blob", in) != 0 || net.extract("FC_bn_blob", out) != 0) {
        state.SkipWithError(net.error().c_str());
        return;
    }
    net.set_profiling(true);
    for (auto _ : state) {
        net.input("the_inputs_blob", in);
        net.extract("FC_bn_blob", out);
        benchmark::DoNotOptimize(out.data());
    }
    const double n = (double)state.iterations();
    for (size_t i = 0; i < net.layer_count(); i++)
        if (net.layer_seconds()[i] * 1e6 / n >= 1.0)
            state.counters[net.layer(i).name + "_us"] = net.layer_seconds()[i] * 1e6 / n;
}

} // namespace

int main(int argc, char **argv)
{
    return bench_models::main_with_models(argc, argv, {{"", run_model}});
}
