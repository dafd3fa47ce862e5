// One block's model run as the engine sees it: mel conversion, the runtime's int8 input and
// output, and the network, on each acoustic-shaped model of the conformance corpus.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "asr_lib/am/am.h"
#include "asr_lib/am/am_model.h"
#include "asr_lib/asr_param.h"
#include "tests/support/nn_corpus.h"

namespace fs = std::filesystem;

namespace {

void run_block(benchmark::State &state, const std::string &model)
{
    asr_args_t args = {model.c_str(), 192, 6, 6, 2, 1};
    cal_asr_param(&args);
    asrp.vocab_cnt = 1250;
    int32_t type;
    if (am_init_model(model.c_str(), &type) != 0) {
        state.SkipWithError("the model does not load (layer types missing?)");
        return;
    }
    std::vector<uint8_t> mel(192 * ASR_MEL_BINS);
    for (size_t i = 0; i < mel.size(); i++)
        mel[i] = (uint8_t)((i * 37 + i / ASR_MEL_BINS * 11) % 256);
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
    fflush(stdout);
    const int saved = dup(STDOUT_FILENO);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    close(null);
    for (auto _ : state) {
        if (am_init(model.c_str(), 2) != 0) {
            state.SkipWithError("the model does not open");
            break;
        }
        am_deinit();
    }
    fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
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
        std::string model = tovik_test::nn_corpus_dir() + "/" + name + "/model";
        benchmark::RegisterBenchmark(("am_infer_model/" + name).c_str(),
                                     [model](benchmark::State &s) { run_block(s, model); })
            ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark(("am_open_close/" + name).c_str(),
                                     [model](benchmark::State &s) { open_close(s, model); })
            ->Unit(benchmark::kMicrosecond);
    }
    return 0;
}

const int registered = register_models();

} // namespace

BENCHMARK_MAIN();
