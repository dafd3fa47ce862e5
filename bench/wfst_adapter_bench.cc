// The large-vocabulary decoder's block beside the search's own step: the synthetic graph of
// wfst_bench_data.h with 200,000 states (1.1 million arcs), beam 8, the default geometry (12
// candidate frames of 10 syllables over the 1,250-syllable toned vocabulary per block).
//
// Both sides read the same 1,024 blocks and restart the search at the same blocks (every 20,
// as a sentence commit would, and when its tokens die), so what the decoder adds is its own
// work: the best path read out, the two texts built, the callback. Times are the thread's CPU
// time, which a loaded machine disturbs less than the wall clock.
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <time.h>

#include <algorithm>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "asr_lib/am/am_vocab.h"
#include "asr_lib/asr_param.h"
#include "asr_lib/decoder/decoder.h"
#include "asr_lib/decoder/wfst/producer.h"
#include "asr_lib/decoder/wfst/search.h"
#include "asr_lib/decoder/wfst/sfst.h"
#include "bench/wfst_bench_data.h"

namespace {

using namespace wfst_bench;

const int64_t kBlocks = 1024;

// A word of two CJK characters for every output label of the graph (1 to 60,000).
std::string word(uint32_t i)
{
    std::string w;
    for (uint32_t c : {0x4E00 + i % 20000, 0x4E00 + (i * 7 + 3) % 20000}) {
        w.push_back((char)(0xE0 | (c >> 12)));
        w.push_back((char)(0x80 | ((c >> 6) & 0x3F)));
        w.push_back((char)(0x80 | (c & 0x3F)));
    }
    return w;
}

// The engine's state that the decoder reads: geometry, vocabulary, debug mask.
void set_engine()
{
    asrp.vocab_cnt = kVocab;
    asrp.valid_frames = kBlock;
    am_vocab = am_pnytone_vocab;
    ts_asr_dbg_flag = 0;
}

struct Material {
    GraphFiles graph{200000};
    std::string dir, phones, words;
    std::vector<pnyp_t> frames = random_frames((size_t)kBlocks * kBlock, 11);
    int64_t rows = 0; // rows that the blocks give the search

    Material()
    {
        // A table's form is told by the text after the first dot of its path.
        dir = "/tmp/tovik_adapter_bench_" + std::to_string(getpid());
        mkdir(dir.c_str(), 0700);
        phones = dir + "/phones.txt";
        words = dir + "/words.txt";
        // Input label v + 2 is syllable v, as setup_label_map has it; the blank has none.
        std::string text = "<eps>\n<unk>\n";
        for (int32_t v = 0; v < kVocab - 1; v++)
            text += std::string(am_pnytone_vocab[v]) + "\n";
        write(phones, text);
        text = "<eps>\n";
        for (uint32_t i = 1; i <= 60000; i++)
            text += word(i) + "\n";
        write(words, text);

        set_engine();
        producer_t p{};
        producer_am_init(&p, kVocab, AM_TOPK, kLabels, -10.0f, 0.5f, kBlock);
        for (int64_t b = 0; b < kBlocks; b++) {
            producer_am_push(&p, block(b), kBlock);
            rows += p.NumFramesReady(&p);
        }
        producer_am_deinit(&p);
    }
    ~Material()
    {
        unlink(phones.c_str());
        unlink(words.c_str());
        rmdir(dir.c_str());
    }
    const pnyp_t *block(int64_t b) const
    {
        return frames.data() + (size_t)(b % kBlocks) * kBlock * AM_TOPK;
    }
    static void write(const std::string &path, const std::string &text)
    {
        FILE *f = fopen(path.c_str(), "wb");
        if (f) {
            fwrite(text.data(), 1, text.size(), f);
            fclose(f);
        }
    }
};

const Material &material()
{
    static Material m;
    return m;
}

// Keeps the lines of a start, of a commit and of a search that lost its tokens out of the
// report, on both sides alike.
struct Quiet {
    FILE *saved;
    Quiet() : saved(stdout)
    {
        fflush(stdout);
        stdout = fopen("/dev/null", "w");
    }
    ~Quiet()
    {
        fclose(stdout);
        stdout = saved;
    }
};

double thread_seconds()
{
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
}

// One pass of the search's own step over the blocks: CPU seconds, or a negative value.
double search_pass(const Material &m)
{
    uint8_t *image;
    uint32_t *olabels;
    int32_t il, ol;
    if (sfst_open(m.graph.sfst.c_str(), m.graph.sym.c_str(), 1, &image, &olabels, &il, &ol) != 0)
        return -1.0;
    setup_label_map();
    producer_t p{};
    producer_am_init(&p, kVocab, AM_TOPK, kLabels, -10.0f, 0.5f, kBlock);
    decoder_t *d = decoder_Init(image, olabels, 8.0f);
    decoder_Clear(d);
    double t0 = thread_seconds();
    for (int64_t b = 1; b <= kBlocks; b++) {
        producer_am_push(&p, m.block(b - 1), kBlock);
        if (decoder_Decoding(d, &p) != 0 || b % 20 == 0)
            decoder_Clear(d);
    }
    double t = thread_seconds() - t0;
    decoder_Deinit(d);
    producer_am_deinit(&p);
    sfst_close(1, image, olabels, il, ol);
    return t;
}

int32_t on_texts(void *data, int32_t)
{
    benchmark::DoNotOptimize(((char **)data)[0][0]);
    return 0;
}

// The same blocks through the decoder: CPU seconds, or a negative value.
double adapter_pass(const Material &m)
{
    decoder_wfst_args_t a = {m.graph.sfst.c_str(), m.graph.sym.c_str(), m.phones.c_str(),
                             m.words.c_str(), 8.0f, 10.0f, 0.5f, 1};
    if (decoder_wfst_init(on_texts, &a, 8) != 0)
        return -1.0;
    double t0 = thread_seconds();
    for (int64_t b = 1; b <= kBlocks; b++) {
        if (decoder_wfst_run((pnyp_t *)m.block(b - 1)) != 0 || b % 20 == 0)
            decoder_wfst_clear();
    }
    double t = thread_seconds() - t0;
    decoder_wfst_deinit();
    return t;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
}

// Each iteration runs both sides over the same blocks, one right after the other, the side
// that goes first alternating; the figures are medians over the iterations, the share the
// median of the pairs' ratios, so a change of load between pairs cancels out.
void BM_AdapterBlock(benchmark::State &state)
{
    const Material &m = material();
    set_engine();
    Quiet quiet;
    std::vector<double> search, adapter, share;
    for (auto _ : state) {
        bool adapter_first = share.size() % 2 == 1;
        double ta = adapter_first ? adapter_pass(m) : 0.0;
        double ts = search_pass(m);
        if (!adapter_first)
            ta = adapter_pass(m);
        if (ts <= 0.0 || ta <= 0.0) {
            state.SkipWithError("graph or decoder did not load");
            return;
        }
        state.SetIterationTime(ta / kBlocks);
        search.push_back(ts / kBlocks);
        adapter.push_back(ta / kBlocks);
        share.push_back(ta / ts - 1.0);
    }
    const double per_block_rows = (double)m.rows / kBlocks;
    state.counters["search_us"] = median(search) * 1e6;
    state.counters["adapter_us"] = median(adapter) * 1e6;
    state.counters["search_frames/s"] = per_block_rows / median(search);
    state.counters["adapter_frames/s"] = per_block_rows / median(adapter);
    state.counters["adapter_share_%"] = median(share) * 100.0;
}
BENCHMARK(BM_AdapterBlock)->Iterations(21)->UseManualTime()->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
