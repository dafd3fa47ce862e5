// The search against a fast token-passing decoder over OpenFst's ConstFst (fst_reference_
// decoder.h): the same graph, the same producer rows, the same beam, the same restarts.
//
// Graphs of wfst_bench_data.h with 0.1, 1.1 and 5 million arcs; beams 4, 8, 12 and 16. The
// frames go through the acoustic-model producer once, block by block, and both decoders are
// served the rows it made through a producer of that kind, so both read them in place. A round
// decodes kRoundBlocks blocks from a restart with one decoder and then with the other (the
// order alternates between rounds), restarting when the tokens die and every 20 blocks, as
// sentence commits would; a round of a narrow beam repeats that a few times. Reported, as
// medians over the rounds: ours/ref (the ratio of the two times of a round), and each side's
// time per block. Before the timed rounds both decode every block once and must agree after
// every step on the surviving states and their costs and on the best path, its cost and its
// arcs (ours keeps the newest DECODE_RESULT_MAX), ties included.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <vector>

#include "asr_lib/decoder/wfst/producer.h"
#include "asr_lib/decoder/wfst/search.h"
#include "asr_lib/decoder/wfst/search_internal.h"
#include "asr_lib/decoder/wfst/sfst.h"
#include "bench/fst_reference_decoder.h"
#include "bench/wfst_bench_data.h"

namespace {

using namespace wfst_bench;

const int kBlocks = 120;
const int kRoundBlocks = 60;
const int kRestartEvery = 20;

// One block's producer rows.
struct Rows {
    std::vector<float> cells;
    int32_t frames = 0;
};

// Serves a block's rows as an acoustic-model producer, the engine's own kind, whose row buffer
// is pointed at them: each decoder reads them the way it reads the engine's.
struct BlockProducer {
    producer_t p{};
    float *own = nullptr;

    BlockProducer()
    {
        producer_am_init(&p, kVocab, AM_TOPK, kLabels, -10.0f, 0.5f, kBlock);
        own = data()->prob_buf;
    }
    ~BlockProducer()
    {
        data()->prob_buf = own;
        producer_am_deinit(&p);
    }
    BlockProducer(const BlockProducer &) = delete;
    BlockProducer &operator=(const BlockProducer &) = delete;

    producer_am_data_t *data() { return (producer_am_data_t *)p.data; }
    producer_t *serve(const Rows &r)
    {
        data()->prob_buf = const_cast<float *>(r.cells.data());
        data()->frames_ready = r.frames;
        return &p;
    }
};

struct Material {
    GraphFiles files;
    uint8_t *image = nullptr;
    uint32_t *olabels = nullptr;
    int32_t image_len = 0, olabels_len = 0;
    fst_reference::Graph ref;
    std::vector<Rows> blocks;

    explicit Material(uint32_t states) : files(states)
    {
        if (sfst_open(files.sfst.c_str(), files.sym.c_str(), 1, &image, &olabels, &image_len,
                      &olabels_len) != 0)
            return;
        ref = fst_reference::convert(image, olabels);
        setup_label_map();
        producer_t p{};
        producer_am_init(&p, kVocab, AM_TOPK, kLabels, -10.0f, 0.5f, kBlock);
        std::vector<pnyp_t> frames = random_frames((size_t)kBlocks * kBlock, 11);
        const producer_am_data_t *d = (const producer_am_data_t *)p.data;
        for (int b = 0; b < kBlocks; b++) {
            producer_am_push(&p, frames.data() + (size_t)b * kBlock * AM_TOPK, kBlock);
            Rows r;
            r.frames = d->frames_ready;
            r.cells.assign(d->prob_buf, d->prob_buf + (size_t)r.frames * kLabels);
            blocks.push_back(std::move(r));
        }
        producer_am_deinit(&p);
    }
    ~Material()
    {
        if (image)
            sfst_close(1, image, olabels, image_len, olabels_len);
    }
};

const Material &material(int64_t arcs_k)
{
    static std::map<int64_t, std::unique_ptr<Material>> all;
    auto &m = all[arcs_k];
    if (!m) {
        all.clear(); // one graph in memory at a time
        auto &n = all[arcs_k];
        n.reset(new Material((uint32_t)(arcs_k * 1000 / 5.51 + 0.5)));
        return *n;
    }
    return *m;
}

std::map<uint32_t, float> our_survivors()
{
    std::map<uint32_t, float> m;
    for (TokMap::Entry &e : *cur_toks_)
        m[e.state] = e.tok->cost;
    return m;
}

// The best path's cost as the read-out weighs it.
float our_path_cost(decoder_t *d)
{
    bool final = decoder_ReachedFinal(d) != 0;
    float best = INFINITY;
    for (TokMap::Entry &e : *cur_toks_) {
        float c = e.tok->cost;
        if (final)
            c += sfst_get_finalcost(d->sfst, e.state);
        if (c != INFINITY && c < best)
            best = c;
    }
    return best;
}

// Decodes blocks [0, n) with the restart policy; step(b) returns false when no token survives.
template <class Clear, class Step> void decode_run(int n, Clear clear, Step step)
{
    clear();
    for (int b = 0; b < n; b++)
        if (!step(b) || (b + 1) % kRestartEvery == 0)
            clear();
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n == 0 ? 0.0 : n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

void BM_OursOverReference(benchmark::State &state)
{
    const Material &m = material(state.range(0));
    const float beam = (float)state.range(1);
    if (!m.image) {
        state.SkipWithError("graph did not load");
        return;
    }
    decoder_t *d = decoder_Init(m.image, m.olabels, beam);
    fst_reference::Decoder ref(m.ref, beam);
    BlockProducer ours_rows, ref_rows;

    // Agreement, step by step, over every block.
    int64_t survivor_diffs = 0, path_diffs = 0, toks = 0;
    {
        decoder_Clear(d);
        ref.Clear();
        for (int b = 0; b < kBlocks; b++) {
            bool ours_alive = decoder_Decoding(d, ours_rows.serve(m.blocks[b])) == 0;
            bool ref_alive = ref.Decoding(ref_rows.serve(m.blocks[b]));
            std::map<uint32_t, float> s = our_survivors();
            survivor_diffs += ours_alive != ref_alive || s != ref.Survivors();
            toks += (int64_t)s.size();
            if (ours_alive && ref_alive) {
                decode_result_t r;
                std::vector<uint32_t> arcs;
                float ref_cost = INFINITY;
                decoder_GetBestPath(d, &r);
                ref.BestPath(&arcs, &ref_cost);
                arcs.erase(arcs.begin(),
                           arcs.end() - std::min(arcs.size(), (size_t)DECODE_RESULT_MAX));
                path_diffs += our_path_cost(d) != ref_cost ||
                              std::vector<uint32_t>(r.arc_idx, r.arc_idx + r.arc_idx_cnt) != arcs;
            }
            if (!ours_alive || (b + 1) % kRestartEvery == 0) {
                decoder_Clear(d);
                ref.Clear();
            }
        }
    }
    if (survivor_diffs || path_diffs) {
        decoder_Deinit(d);
        state.SkipWithError("the decoders disagree");
        return;
    }

    using clock = std::chrono::steady_clock;
    auto ours_run = [&] {
        decode_run(
            kRoundBlocks, [&] { decoder_Clear(d); },
            [&](int b) {
                return decoder_Decoding(d, ours_rows.serve(m.blocks[b])) == 0;
            });
    };
    auto ref_run = [&] {
        decode_run(
            kRoundBlocks, [&] { ref.Clear(); },
            [&](int b) {
                return ref.Decoding(ref_rows.serve(m.blocks[b]));
            });
    };
    // A round repeats the run until it lasts some 20 ms, so that the narrow beams' runs of well
    // under a millisecond are not at the mercy of one interrupt.
    int reps = 1;
    auto timed = [&](auto run) {
        auto t0 = clock::now();
        for (int i = 0; i < reps; i++)
            run();
        return std::chrono::duration<double>(clock::now() - t0).count();
    };
    reps = std::max(1, (int)(0.02 / std::max(timed(ours_run), timed(ref_run))));
    std::vector<double> ratios, ours_t, ref_t;
    int round = 0;
    for (auto _ : state) {
        double a, r;
        if (round++ % 2 == 0) {
            a = timed(ours_run);
            r = timed(ref_run);
        } else {
            r = timed(ref_run);
            a = timed(ours_run);
        }
        ratios.push_back(a / r);
        ours_t.push_back(a);
        ref_t.push_back(r);
        state.SetIterationTime(a / reps);
    }
    decoder_Deinit(d);

    state.counters["ours/ref"] = median(ratios);
    state.counters["ours_ms/block"] = median(ours_t) * 1e3 / (kRoundBlocks * reps);
    state.counters["ref_ms/block"] = median(ref_t) * 1e3 / (kRoundBlocks * reps);
    state.counters["toks/step"] = (double)toks / kBlocks;
}

void Configs(benchmark::internal::Benchmark *b)
{
    for (int64_t arcs_k : {100, 1100, 5000})
        for (int64_t beam : {4, 8, 12, 16})
            b->Args({arcs_k, beam});
}
BENCHMARK(BM_OursOverReference)
    ->Apply(Configs)
    ->ArgNames({"arcs_k", "beam"})
    ->Iterations(15)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
