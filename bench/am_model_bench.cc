// One block's model run as the engine sees it (am_infer_model: mel conversion, the runtime's
// int8 input and output, and the network) and the acoustic stage's open and close, on each
// acoustic model of bench_models.h.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "asr_lib/am/am.h"
#include "asr_lib/am/am_model.h"
#include "asr_lib/asr_param.h"
#include "bench/bench_models.h"

namespace {

void run_block(benchmark::State &state, const std::string &model)
{
    asr_args_t args = {model.c_str(), 192, 6, 6, 2, 1};
    cal_asr_param(&args);
    asrp.vocab_cnt = 1250;
    int32_t type, loaded;
    {
        const bench_models::QuietStdout quiet;
        loaded = am_init_model(model.c_str(), &type);
    }
    if (loaded != 0) {
        state.SkipWithError("the model does not load (layer types missing?)");
        return;
    }
    std::vector<uint8_t> mel = bench_models::mel_window();
    int8_t *out;
    uint32_t len;
    for (auto _ : state) {
        if (am_infer_model(mel.data(), &out, &len) != 0) {
            state.SkipWithError("inference failed");
            break;
        }
        benchmark::DoNotOptimize(out[0]);
    }
    am_deinit_model();
}

// The acoustic stage's open and close: the model load and the one inference that checks its
// output size against the vocabulary. The load lines go to /dev/null meanwhile.
void open_close(benchmark::State &state, const std::string &model)
{
    asr_args_t args = {model.c_str(), 192, 6, 6, 2, 1};
    cal_asr_param(&args);
    const bench_models::QuietStdout quiet;
    for (auto _ : state) {
        if (am_init(model.c_str(), 2) != 0) {
            state.SkipWithError("the model does not open");
            break;
        }
        am_deinit();
    }
}

} // namespace

int main(int argc, char **argv)
{
    using bench_models::Model;
    return bench_models::main_with_models(
        argc, argv,
        {{"am_infer_model/", [](benchmark::State &s, const Model &m) { run_block(s, m.prefix); }},
         {"am_open_close/", [](benchmark::State &s, const Model &m) { open_close(s, m.prefix); }}});
}
