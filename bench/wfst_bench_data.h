// Material of the search benchmarks: a large synthetic graph and candidate frames.
//
// The graph: every state has five labelled arcs, every other state an epsilon arc and every
// hundredth a final cost (about 5.5 arcs per state), labels over a 1,250-syllable phone set,
// random targets and weights. Frames: random candidate frames, about a third of them confident
// blanks, in blocks of 12 as the engine pushes them through the acoustic-model producer.
#ifndef TOVIK_BENCH_WFST_BENCH_DATA_H
#define TOVIK_BENCH_WFST_BENCH_DATA_H

#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "asr_lib/asr_param.h"
#include "asr_lib/decoder/wfst/producer.h"
#include "tools/wfst_data.h"

namespace wfst_bench {

const int32_t kVocab = 1250; // the last syllable is the blank
const int32_t kLabels = kVocab + 1;
const int32_t kBlock = 12;

// The graph's two files, written to /tmp and removed again.
struct GraphFiles {
    std::string sfst, sym;
    uint32_t states = 0, arcs = 0;

    explicit GraphFiles(uint32_t num_states) : states(num_states)
    {
        std::string base = "/tmp/tovik_wfst_bench." + std::to_string(getpid()) + "." +
                           std::to_string(num_states);
        sfst = base + ".sfst";
        sym = base + ".sym";
        std::mt19937 rng(7);
        std::string state_tbl, arc_bytes, labels;
        const uint32_t arc_oft = 24 + 4 * states;
        for (uint32_t s = 0; s < states; s++) {
            wfst_data::put32(state_tbl, arc_oft + 6 * arcs);
            auto add = [&](uint32_t next, uint32_t ilabel, uint8_t w) {
                wfst_data::put_arc(arc_bytes, next, ilabel, w);
                wfst_data::put32(labels, ilabel ? rng() % 60000 + 1 : 0);
                arcs++;
            };
            for (int k = 0; k < 5; k++) {
                uint32_t next = rng() % states;
                if (next == s)
                    next = (next + 1) % states;
                add(next, 2 + rng() % (kVocab - 1), (uint8_t)(rng() % 96));
            }
            if (s % 2 == 0)
                add((s + 1 + rng() % 1000) % states, 0, (uint8_t)(rng() % 64));
            if (s % 100 == 0)
                add(s, wfst_data::kFinalLabel, (uint8_t)(rng() % 64));
        }
        std::string head = "SFST";
        wfst_data::put32(head, states);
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
    ~GraphFiles()
    {
        unlink(sfst.c_str());
        unlink(sym.c_str());
    }
    GraphFiles(const GraphFiles &) = delete;
    GraphFiles &operator=(const GraphFiles &) = delete;
};

// Candidate frames like the acoustic stage's: ten syllables in descending probability.
inline std::vector<pnyp_t> random_frames(size_t n, uint32_t seed)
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

// Syllable v has graph input label v + 2.
inline void setup_label_map()
{
    asrp.vocab_cnt = kVocab;
    for (int32_t v = 0; v < kVocab; v++)
        am2lm[v] = (uint16_t)(v + 2);
    lm_tbl_cnt = kLabels;
}

} // namespace wfst_bench

#endif
