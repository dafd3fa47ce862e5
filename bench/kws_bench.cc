// One keyword-spotting block: 100 keywords of 6 syllables, every keyword syllable's similar
// row full, default geometry (12 frames per block, 24-frame log), toned vocabulary.
#include <stdio.h>

#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "asr_lib/am/am_vocab.h"
#include "asr_lib/asr_param.h"
#include "asr_lib/decoder/decoder.h"
#include "asr_lib/decoder/decoder_kws.h"

namespace {

int32_t null_cb(void *, int32_t) { return 0; }

void BM_KwsBlock(benchmark::State &state)
{
    asrp.vocab_cnt = AM_PNYTONE_VOCAB_CNT;
    asrp.valid_frames = 12;
    am_vocab = am_pnytone_vocab;
    ts_asr_dbg_flag = 0;
    const int32_t blank = AM_PNYTONE_VOCAB_CNT - 1;

    std::mt19937 rng(7);
    std::uniform_int_distribution<int32_t> any(0, blank - 1);

    std::vector<std::string> texts(ASR_KW_MAX);
    std::vector<int32_t> used;
    for (std::string &t : texts) {
        for (int k = 0; k < KWS_PNY_MAX; k++) {
            int32_t s = any(rng);
            used.push_back(s);
            t += (k ? " " : "") + std::string(am_pnytone_vocab[s]);
        }
    }
    std::vector<const char *> kw(ASR_KW_MAX);
    std::vector<float> gate(ASR_KW_MAX, 0.3f);
    for (int i = 0; i < ASR_KW_MAX; i++)
        kw[i] = texts[i].c_str();
    decoder_kws_args_t args = {kw.data(), gate.data(), ASR_KW_MAX, 1};

    // The start lists its keywords; keep them out of the benchmark's report.
    fflush(stdout);
    FILE *saved = stdout;
    stdout = fopen("/dev/null", "w");
    int32_t rc = decoder_kws_init(null_cb, &args, 4);
    fclose(stdout);
    stdout = saved;
    if (rc != 0) {
        state.SkipWithError("start failed");
        return;
    }
    for (int32_t s : used) {
        const char *sim[KWS_SIMILAR_MAX];
        for (int j = 0; j < KWS_SIMILAR_MAX; j++)
            sim[j] = am_pnytone_vocab[any(rng)];
        decoder_kws_reg_similar(am_pnytone_vocab[s], sim, KWS_SIMILAR_MAX);
    }

    // Blocks of plausible candidate frames: a few keyword syllables, the blank, the rest
    // random, in descending probability.
    const int kBlocks = 8;
    std::vector<pnyp_t> blocks((size_t)kBlocks * 12 * AM_TOPK);
    std::uniform_int_distribution<size_t> pick(0, used.size() - 1);
    for (size_t f = 0; f < blocks.size() / AM_TOPK; f++) {
        pnyp_t *fr = &blocks[f * AM_TOPK];
        float p = 0.5f;
        for (int c = 0; c < AM_TOPK; c++) {
            int32_t id = c == 0 ? blank : (c < 4 ? used[pick(rng)] : any(rng));
            fr[c] = {id, p};
            p *= 0.5f;
        }
    }

    int b = 0;
    for (auto _ : state) {
        decoder_kws_run(&blocks[(size_t)b * 12 * AM_TOPK]);
        b = (b + 1) % kBlocks;
    }
    decoder_kws_deinit();
}

BENCHMARK(BM_KwsBlock)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
