// Cost of the front end: one log-mel frame with and without its gain control, the gain control
// alone, and one whole block with the default geometry (96 frames).
#include <benchmark/benchmark.h>
#include <math.h>
#include <string.h>

#include <vector>

#include "asr_lib/asr_param.h"
#include "asr_lib/preprocess/agc.h"
#include "asr_lib/preprocess/mel.h"
#include "asr_lib/preprocess/pp.h"

namespace {

// A 210 Hz sine whose amplitude swings between 1000 and 5000 at 1.3 Hz, plus noise in [-300, 300]
// from a fixed-seed linear congruential generator, so every call with the same n gives the same
// samples and the peak of 5300 fits int16.
std::vector<int16_t> speechlike(size_t n)
{
    std::vector<int16_t> x(n);
    uint32_t seed = 1;
    for (size_t i = 0; i < n; i++) {
        seed = seed * 1664525u + 1013904223u;
        double env = 0.2 + 0.8 * fabs(sin(2 * M_PI * 1.3 * i / ASR_SAMPLE_RATE));
        x[i] = (int16_t)lrint(env * 5000 * sin(2 * M_PI * 210.0 * i / ASR_SAMPLE_RATE) +
                              (double)((seed >> 8) % 601) - 300);
    }
    return x;
}

void BM_MelCompute(benchmark::State &state)
{
    // The argument switches the gain control for this run; it is switched off again at the end so
    // the next benchmark does not start with it on.
    enable_agc((int32_t)state.range(0));
    std::vector<int16_t> x = speechlike(MEL_FRAME_LEN);
    uint8_t out[MEL_BINS];
    for (auto _ : state) {
        mel_compute(x.data(), out, 100);
        benchmark::DoNotOptimize(out);
    }
    enable_agc(0);
}
BENCHMARK(BM_MelCompute)->ArgName("agc")->Arg(0)->Arg(1);

void BM_AgcProcess512(benchmark::State &state)
{
    std::vector<int16_t> x = speechlike(MEL_FRAME_LEN), work(MEL_FRAME_LEN);
    for (auto _ : state) {
        // Each round works on a fresh copy of the same frame, and the copy is inside the timed
        // loop.
        memcpy(work.data(), x.data(), MEL_FRAME_LEN * sizeof(int16_t));
        benchmark::DoNotOptimize(agcProcess(work.data(), ASR_SAMPLE_RATE, MEL_FRAME_LEN, 2));
    }
}
BENCHMARK(BM_AgcProcess512);

// An endless source: the same ten seconds of audio over and over.
std::vector<int16_t> l_audio;
size_t l_pos;
int32_t loop_init(const char *) { return 0; }
int32_t loop_read(int16_t *dst, int32_t n)
{
    for (int32_t i = 0; i < n; i++) {
        dst[i] = l_audio[l_pos];
        // The read wraps to the start of l_audio, so l_audio must be filled before the first read:
        // an empty vector would mean a modulo by zero.
        l_pos = (l_pos + 1) % l_audio.size();
    }
    return n;
}
void loop_clear() { l_pos = 0; }
void loop_deinit() {}
asr_dev_t loop_dev = {loop_init, loop_read, loop_clear, loop_deinit};

void BM_PpGetBlock(benchmark::State &state)
{
    // The argument sets the gain control for the whole block.
    asr_args_t args = {"model", 192, 6, 6, 2, (int32_t)state.range(0)};
    cal_asr_param(&args);
    l_audio = speechlike(160000);
    if (pp_init(&loop_dev, "loop") != 0) {
        state.SkipWithError("pp_init failed");
        return;
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(pp_get());
    // This is a fixed count of the frames in a default block, not a measured value.
    state.counters["frames"] = 96;
    pp_deinit();
}
BENCHMARK(BM_PpGetBlock)->ArgName("agc")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
