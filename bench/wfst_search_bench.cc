// Search speed and memory on a large synthetic graph, and graph loading time.
//
// The graph of wfst_bench_data.h with 200,000 states (1.1 million arcs); its frames pushed
// through the acoustic-model producer in blocks of 12, as the engine does; the search restarts
// when its tokens die and every 20 blocks, as a sentence commit would.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

#include "asr_lib/decoder/wfst/producer.h"
#include "asr_lib/decoder/wfst/search.h"
#include "asr_lib/decoder/wfst/search_internal.h"
#include "asr_lib/decoder/wfst/sfst.h"
#include "bench/wfst_bench_data.h"

namespace {

using namespace wfst_bench;

// Built once on first call and shared by both benchmarks, so the 200,000-state graph is written to
// /tmp only once; its destructor at exit removes the files.
const GraphFiles &files()
{
    static GraphFiles f(200000);
    return f;
}

void BM_Search(benchmark::State &state)
{
    const uint32_t is_mmap = (uint32_t)state.range(0);
    const GraphFiles &f = files();
    uint8_t *image;
    uint32_t *olabels;
    int32_t il, ol;
    if (sfst_open(f.sfst.c_str(), f.sym.c_str(), is_mmap, &image, &olabels, &il, &ol) != 0) {
        state.SkipWithError("graph did not load");
        return;
    }
    // Must run before decoding: it maps syllable v to graph input label v + 2, the labels the
    // graph's arcs carry.
    setup_label_map();
    producer_t p{};
    producer_am_init(&p, kVocab, AM_TOPK, kLabels, -10.0f, 0.5f, kBlock);
    decoder_t *d = decoder_Init(image, olabels, 8.0f);
    decoder_Clear(d);
    // Frames for 512 blocks; later iterations reuse them in turn, so block 512 reads the frames of
    // block 0 again.
    const size_t blocks = 512;
    std::vector<pnyp_t> frames = random_frames(blocks * kBlock, 11);

    // The stats are read before and after the loop, so the counters below take differences that
    // cover only this run.
    wfst_search_stats_t s0 = wfst_search_stats();
    int64_t arcs_read = 0, rows = 0, restarts = 0;
    int32_t peak_pre_prune = 0;
    size_t b = 0;
    for (auto _ : state) {
        producer_am_push(&p, frames.data() + (b % blocks) * kBlock * AM_TOPK, kBlock);
        rows += p.NumFramesReady(&p);
        // Arcs read by this one step, taken as the change of the counter around the call.
        int32_t before = wfst_search_stats().read_arc_cnt;
        int32_t dead = decoder_Decoding(d, &p);
        arcs_read += wfst_search_stats().read_arc_cnt - before;
        b++;
        peak_pre_prune = std::max(peak_pre_prune, wfst_search_stats().max_toks);
        // A nonzero result means no token survived; the search also restarts after every 20th
        // block (b = 20, 40, ...).
        if (dead || b % 20 == 0) {
            decoder_Clear(d);
            restarts++;
        }
    }
    wfst_search_stats_t s1 = wfst_search_stats();
    int64_t frames_done = s1.frames - s0.frames;
    // kIsRate divides by the run's elapsed time, so totals become per-second figures.
    state.counters["frames/s"] = benchmark::Counter((double)rows, benchmark::Counter::kIsRate);
    state.counters["arcs/s"] = benchmark::Counter((double)arcs_read, benchmark::Counter::kIsRate);
    // Zero when no frames were decoded, rather than a division by zero.
    state.counters["toks/frame"] =
        frames_done ? (double)(s1.kept_sum - s0.kept_sum) / (double)frames_done : 0.0;
    state.counters["peak_toks"] = s1.kept_peak;
    state.counters["peak_toks_pre_prune"] = peak_pre_prune;
    state.counters["tok_max"] = s1.tok_max;
    // Token memory as the peak token count times the size of one token.
    state.counters["tok_KB"] = (double)s1.tok_max * sizeof(_Token) / 1024.0;
    state.counters["pool_KB"] = (double)wfst_tok_pool_bytes() / 1024.0;
    state.counters["restarts"] = (double)restarts;
    decoder_Deinit(d);
    producer_am_deinit(&p);
    sfst_close(is_mmap, image, olabels, il, ol);
}
BENCHMARK(BM_Search)->Arg(1)->Arg(0)->ArgName("mmap")->Unit(benchmark::kMillisecond);

void BM_Load(benchmark::State &state)
{
    const uint32_t is_mmap = (uint32_t)state.range(0);
    const GraphFiles &f = files();
    // Each iteration opens and closes the graph, so only loading is timed; sfst_close gets the
    // same mmap flag as sfst_open.
    for (auto _ : state) {
        uint8_t *image;
        uint32_t *olabels;
        int32_t il, ol;
        if (sfst_open(f.sfst.c_str(), f.sym.c_str(), is_mmap, &image, &olabels, &il, &ol) != 0) {
            state.SkipWithError("graph did not load");
            return;
        }
        benchmark::DoNotOptimize(image);
        sfst_close(is_mmap, image, olabels, il, ol);
    }
    state.counters["arcs"] = files().arcs;
}
BENCHMARK(BM_Load)->Arg(0)->Arg(1)->ArgName("mmap")->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
