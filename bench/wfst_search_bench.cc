// Search speed and memory on a large synthetic graph, and graph loading time.
//
// The graph: 200,000 states with five labelled arcs each and an epsilon arc on every other
// state (1.1 million arcs), labels over a 1,250-syllable phone set, random targets and
// weights. Frames: random candidate frames (about a third confident blanks) pushed through the
// acoustic-model producer in blocks of 12, as the engine does; the search restarts when its
// tokens die and every 20 blocks, as a sentence commit would.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "asr_lib/asr_param.h"
#include "asr_lib/decoder/wfst/producer.h"
#include "asr_lib/decoder/wfst/search.h"
#include "asr_lib/decoder/wfst/search_internal.h"
#include "asr_lib/decoder/wfst/sfst.h"
#include "tools/wfst_data.h"

namespace {

const uint32_t kStates = 200000;
const int32_t kVocab = 1250; // the last syllable is the blank
const int32_t kLabels = kVocab + 1;
const int32_t kBlock = 12;

struct Files {
    std::string sfst, sym;
    uint32_t arcs = 0;
    Files()
    {
        std::string base = "/tmp/tovik_wfst_bench." + std::to_string(getpid());
        sfst = base + ".sfst";
        sym = base + ".sym";
        std::mt19937 rng(7);
        std::string state_tbl, arc_bytes, labels;
        const uint32_t arc_oft = 24 + 4 * kStates;
        for (uint32_t s = 0; s < kStates; s++) {
            wfst_data::put32(state_tbl, arc_oft + 6 * arcs);
            auto add = [&](uint32_t next, uint32_t ilabel, uint8_t w) {
                wfst_data::put_arc(arc_bytes, next, ilabel, w);
                wfst_data::put32(labels, ilabel ? rng() % 60000 + 1 : 0);
                arcs++;
            };
            for (int k = 0; k < 5; k++) {
                uint32_t next = rng() % kStates;
                if (next == s)
                    next = (next + 1) % kStates;
                add(next, 2 + rng() % (kVocab - 1), (uint8_t)(rng() % 96));
            }
            if (s % 2 == 0)
                add((s + 1 + rng() % 1000) % kStates, 0, (uint8_t)(rng() % 64));
            if (s % 100 == 0)
                add(s, wfst_data::kFinalLabel, (uint8_t)(rng() % 64));
        }
        std::string head = "SFST";
        wfst_data::put32(head, kStates);
        wfst_data::put32(head, arcs);
        wfst_data::put32(head, 24);
        wfst_data::put32(head, arc_oft);
        wfst_data::put32(head, 1);
        FILE *f = fopen(sfst.c_str(), "wb");
        fwrite(head.data(), 1, head.size(), f);
        fwrite(state_tbl.data(), 1, state_tbl.size(), f);
        fwrite(arc_bytes.data(), 1, arc_bytes.size(), f);
        fclose(f);
        f = fopen(sym.c_str(), "wb");
        fwrite(labels.data(), 1, labels.size(), f);
        fclose(f);
    }
    ~Files()
    {
        unlink(sfst.c_str());
        unlink(sym.c_str());
    }
};

const Files &files()
{
    static Files f;
    return f;
}

// Candidate frames like the acoustic stage's: ten syllables in descending probability.
std::vector<pnyp_t> random_frames(size_t n, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    std::vector<pnyp_t> out;
    for (size_t i = 0; i < n; i++) {
        float p[AM_TOPK], sum = 0;
        for (float &v : p) {
            v = u(rng) * u(rng) * u(rng);
            sum += v;
        }
        std::sort(p, p + AM_TOPK, [](float a, float b) { return a > b; });
        bool blank = u(rng) < 0.35f;
        for (int k = 0; k < AM_TOPK; k++) {
            int32_t idx = (int32_t)(rng() % (kVocab - 1));
            float prob = p[k] / sum;
            if (k == 0 && blank) {
                idx = kVocab - 1;
                prob = 0.9f + 0.09f * u(rng);
            } else if (blank) {
                prob *= 0.05f;
            }
            out.push_back(pnyp_t{idx, prob});
        }
    }
    return out;
}

void setup_map()
{
    asrp.vocab_cnt = kVocab;
    for (int32_t v = 0; v < kVocab; v++)
        am2lm[v] = (uint16_t)(v + 2);
    lm_tbl_cnt = kLabels;
}

void BM_Search(benchmark::State &state)
{
    const uint32_t is_mmap = (uint32_t)state.range(0);
    const Files &f = files();
    uint8_t *image;
    uint32_t *olabels;
    int32_t il, ol;
    if (sfst_open(f.sfst.c_str(), f.sym.c_str(), is_mmap, &image, &olabels, &il, &ol) != 0) {
        state.SkipWithError("graph did not load");
        return;
    }
    setup_map();
    producer_t p{};
    producer_am_init(&p, kVocab, AM_TOPK, kLabels, -10.0f, 0.5f, kBlock);
    decoder_t *d = decoder_Init(image, olabels, 8.0f);
    decoder_Clear(d);
    const size_t blocks = 512;
    std::vector<pnyp_t> frames = random_frames(blocks * kBlock, 11);

    wfst_search_stats_t s0 = wfst_search_stats();
    int64_t arcs_read = 0, rows = 0, restarts = 0;
    int32_t peak_pre_prune = 0;
    size_t b = 0;
    for (auto _ : state) {
        producer_am_push(&p, frames.data() + (b % blocks) * kBlock * AM_TOPK, kBlock);
        rows += p.NumFramesReady(&p);
        int32_t before = wfst_search_stats().read_arc_cnt;
        int32_t dead = decoder_Decoding(d, &p);
        arcs_read += wfst_search_stats().read_arc_cnt - before;
        b++;
        peak_pre_prune = std::max(peak_pre_prune, wfst_search_stats().max_toks);
        if (dead || b % 20 == 0) {
            decoder_Clear(d);
            restarts++;
        }
    }
    wfst_search_stats_t s1 = wfst_search_stats();
    int64_t frames_done = s1.frames - s0.frames;
    state.counters["frames/s"] = benchmark::Counter((double)rows, benchmark::Counter::kIsRate);
    state.counters["arcs/s"] = benchmark::Counter((double)arcs_read, benchmark::Counter::kIsRate);
    state.counters["toks/frame"] =
        frames_done ? (double)(s1.kept_sum - s0.kept_sum) / (double)frames_done : 0.0;
    state.counters["peak_toks"] = s1.kept_peak;
    state.counters["peak_toks_pre_prune"] = peak_pre_prune;
    state.counters["tok_max"] = s1.tok_max;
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
    const Files &f = files();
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
