// One whole block of the engine (front end, model run on the tone test model, selection,
// raw and digit decoders), its real-time factor against the 768 ms of audio it reads, and the
// heap allocations that a block makes (counted by this program's own malloc family).
#include <stdio.h>
#include <unistd.h>

#include <string>

#include <benchmark/benchmark.h>

#include "tests/support/alloc_count.h"
#include "tools/tone_model.h"
#include "asr_lib/ts_asr.h"

using tovik_test::g_allocs;
using tovik_test::g_counting;

namespace {

int32_t on_any(void *, int32_t) { return 0; }

void BM_EngineBlock(benchmark::State &state)
{
    const int32_t agc = (int32_t)state.range(0);
    std::string dir = "/tmp/tovik_block_bench." + std::to_string(getpid());
    std::string model = dir + "/am", wav = dir + "/in.wav";
    if (system(("mkdir -p " + dir).c_str()) != 0 ||
        !tone_model::write_model(model, 2, 192, {{"yi1", 500}, {"er4", 1200}, {"san1", 2600}})
             .empty()) {
        state.SkipWithError("cannot write the test model");
        return;
    }
    std::vector<tone_model::Segment> segs;
    for (int i = 0; i < 10; i++)
        segs.push_back({500.0 + 700.0 * (i % 3), 600}), segs.push_back({0, 400});
    tone_model::write_wav(wav, tone_model::tone_samples(segs));

    asr_args_t a = {model.c_str(), 192, 6, 6, 2, agc};
    fflush(stdout);
    if (ts_asr_init(ASR_DEV_WAV, wav.c_str(), &a, 0) != 0) {
        state.SkipWithError("engine did not open");
        return;
    }
    decoder_dig_args_t d = {640};
    ts_asr_decoder_cfg(DECODER_TYPE_RAW, on_any, nullptr, 0);
    ts_asr_decoder_cfg(DECODER_TYPE_DIG, on_any, &d, 1);
    ts_asr_run(1);
    g_allocs = 0;
    long blocks = 0;
    for (auto _ : state) {
        g_counting = true;
        if (ts_asr_run(1) != 1) {
            g_counting = false;
            state.PauseTiming();
            ts_asr_clear();  // rewind the file
            state.ResumeTiming();
            g_counting = true;
            ts_asr_run(1);
        }
        g_counting = false;
        blocks++;
    }
    ts_asr_deinit();
    state.counters["allocs_per_block"] = blocks ? (double)g_allocs.load() / blocks : 0.0;
    // Real-time factor: processing time of a block over the 768 ms of audio that it reads.
    state.counters["rtf"] = benchmark::Counter((double)state.iterations() * 0.768,
                                               benchmark::Counter::kIsRate |
                                                   benchmark::Counter::kInvert);
    state.SetLabel(agc ? "agc on" : "agc off");
    system(("rm -rf " + dir).c_str());
}
BENCHMARK(BM_EngineBlock)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
