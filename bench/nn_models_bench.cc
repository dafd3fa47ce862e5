// One inference of each whole acoustic-shaped model of the conformance corpus, single-threaded,
// with the time of each layer as a counter (microseconds per inference). A model that uses a
// layer type the runner lacks is reported as skipped.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/nn/net.h"
#include "platform/nn/tensor_file.h"
#include "tests/support/nn_corpus.h"

namespace fs = std::filesystem;

namespace {

void run_model(benchmark::State &state, const std::string &dir)
{
    tnn::Net net;
    if (net.load_param(dir + "/model.param") != 0) {
        state.SkipWithError(("cannot load: " + net.error()).c_str());
        return;
    }
    if (net.load_model(dir + "/model.bin") != 0) {
        state.SkipWithError(net.error().c_str());
        return;
    }
    tnn::Mat in, out;
    std::string err;
    if (tnn::read_tensor_file(dir + "/in-the_inputs_blob.tensor", in, err) != 0) {
        state.SkipWithError(err.c_str());
        return;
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

int register_models()
{
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto &e : fs::directory_iterator(tovik_test::nn_corpus_dir(), ec))
        if (e.path().filename().string().rfind("speech-", 0) == 0)
            names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    for (const std::string &name : names) {
        std::string dir = tovik_test::nn_corpus_dir() + "/" + name;
        benchmark::RegisterBenchmark(name.c_str(), [dir](benchmark::State &s) { run_model(s, dir); })
            ->Unit(benchmark::kMicrosecond);
    }
    return 0;
}

const int registered = register_models();

} // namespace

BENCHMARK_MAIN();
