// Writers of the large-vocabulary decoder's data files, shared by the wfst_mkdata tool, the
// tests and the benchmarks:
//  - an SFST graph and its output-label table from a transducer in OpenFst's text form
//    (fstprint output: "src dst ilabel olabel [weight]" and "state [final weight]" lines,
//    numeric labels, the first line's source state is the start state);
//  - a binary "DICT" file from a text dictionary (one entry per newline-ended line).
#ifndef TOVIK_TOOLS_WFST_DATA_H
#define TOVIK_TOOLS_WFST_DATA_H

#include <math.h>
#include <stdint.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace wfst_data {

struct Arc {
    uint32_t src, dst, ilabel, olabel;
    float weight;
};

struct Graph {
    uint32_t start = 0;
    uint32_t num_states = 0;
    std::vector<Arc> arcs;          // in text order
    std::map<uint32_t, float> finals;
};

const uint32_t kMaxState = (1u << 28) - 1;
const uint32_t kFinalLabel = 0xFFF;

inline void put32(std::string &s, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        s.push_back((char)((v >> (8 * i)) & 0xFF));
}

// A weight becomes a byte of 1/32 units. Costs beyond the byte's reach are clamped (counted in
// *clamped); negative and infinite costs have no encoding.
inline bool weight_byte(float w, uint8_t *b, int *clamped, std::string *err)
{
    if (!(w >= 0.0f) || isinf(w)) {
        *err = "weight " + std::to_string(w) + " cannot be stored (0 to 7.96875 only)";
        return false;
    }
    long v = lroundf(w * 32.0f);
    if (v > 255) {
        v = 255;
        ++*clamped;
    }
    *b = (uint8_t)v;
    return true;
}

inline void put_arc(std::string &s, uint32_t next, uint32_t ilabel, uint8_t w)
{
    s.push_back((char)(next & 0xFF));
    s.push_back((char)((next >> 8) & 0xFF));
    s.push_back((char)((next >> 16) & 0xFF));
    s.push_back((char)(((next >> 24) & 0x0F) | ((ilabel & 0x0F) << 4)));
    s.push_back((char)((ilabel >> 4) & 0xFF));
    s.push_back((char)w);
}

inline bool parse_fst_text(const std::string &text, Graph *g, std::string *err)
{
    *g = Graph();
    std::istringstream in(text);
    std::string line;
    int lineno = 0;
    bool have_start = false;
    auto note_state = [&](uint32_t s) { g->num_states = std::max(g->num_states, s + 1); };
    while (std::getline(in, line)) {
        lineno++;
        std::istringstream ls(line);
        std::vector<std::string> f;
        std::string tok;
        while (ls >> tok)
            f.push_back(tok);
        if (f.empty())
            continue;
        try {
            if (f.size() == 1 || f.size() == 2) {
                uint32_t s = (uint32_t)std::stoul(f[0]);
                float w = f.size() == 2 ? std::stof(f[1]) : 0.0f;
                if (s > kMaxState)
                    throw std::out_of_range("state");
                if (!have_start) {
                    g->start = s;
                    have_start = true;
                }
                note_state(s);
                g->finals[s] = w;
            } else if (f.size() == 4 || f.size() == 5) {
                Arc a;
                unsigned long v[4];
                for (int i = 0; i < 4; i++)
                    v[i] = std::stoul(f[i]);
                if (v[0] > kMaxState || v[1] > kMaxState || v[3] > 0xFFFFFFFFul)
                    throw std::out_of_range("state");
                if (v[2] >= kFinalLabel) {
                    *err = "line " + std::to_string(lineno) + ": input label " + f[2] +
                           " above 4094";
                    return false;
                }
                a.src = (uint32_t)v[0];
                a.dst = (uint32_t)v[1];
                a.ilabel = (uint32_t)v[2];
                a.olabel = (uint32_t)v[3];
                a.weight = f.size() == 5 ? std::stof(f[4]) : 0.0f;
                if (!have_start) {
                    g->start = a.src;
                    have_start = true;
                }
                note_state(a.src);
                note_state(a.dst);
                g->arcs.push_back(a);
            } else {
                *err = "line " + std::to_string(lineno) + ": expected 1, 2, 4 or 5 fields";
                return false;
            }
        } catch (const std::exception &) {
            *err = "line " + std::to_string(lineno) + ": bad number in \"" + line + "\"";
            return false;
        }
    }
    return true;
}

// The SFST graph (start state renumbered to 0) and its label table. Arcs keep their text order
// within each state; every final state gets its marker arc last.
inline bool build_sfst(const Graph &g, std::string *sfst, std::string *sym, std::string *err,
                       int *clamped)
{
    *clamped = 0;
    auto renum = [&](uint32_t s) { return s == g.start ? 0 : (s == 0 ? g.start : s); };
    std::vector<std::vector<const Arc *>> by_state(g.num_states);
    for (const Arc &a : g.arcs)
        by_state[renum(a.src)].push_back(&a);
    std::vector<float> final_w(g.num_states, 0.0f);
    std::vector<bool> is_final(g.num_states, false);
    for (const auto &kv : g.finals) {
        final_w[renum(kv.first)] = kv.second;
        is_final[renum(kv.first)] = true;
    }

    std::string arcs, labels;
    std::vector<uint32_t> state_tbl(g.num_states);
    const uint32_t state_oft = 24, arc_oft = state_oft + 4 * g.num_states;
    uint32_t arc_cnt = 0;
    for (uint32_t s = 0; s < g.num_states; s++) {
        state_tbl[s] = arc_oft + 6 * arc_cnt;
        for (const Arc *a : by_state[s]) {
            uint8_t w;
            if (!weight_byte(a->weight, &w, clamped, err))
                return false;
            put_arc(arcs, renum(a->dst), a->ilabel, w);
            put32(labels, a->olabel);
            arc_cnt++;
        }
        if (is_final[s]) {
            uint8_t w;
            if (!weight_byte(final_w[s], &w, clamped, err))
                return false;
            put_arc(arcs, s, kFinalLabel, w);
            put32(labels, 0);
            arc_cnt++;
        }
    }
    sfst->clear();
    sfst->append("SFST");
    put32(*sfst, g.num_states);
    put32(*sfst, arc_cnt);
    put32(*sfst, state_oft);
    put32(*sfst, arc_oft);
    put32(*sfst, 1);
    for (uint32_t o : state_tbl)
        put32(*sfst, o);
    sfst->append(arcs);
    *sym = labels;
    return true;
}

// Entries of a text dictionary: one per newline; text after the last newline is no entry.
inline std::vector<std::string> parse_dict_text(const std::string &text)
{
    std::vector<std::string> out;
    size_t b = 0;
    for (size_t i = 0; i < text.size(); i++) {
        if (text[i] == '\n') {
            out.push_back(text.substr(b, i - b));
            b = i + 1;
        }
    }
    return out;
}

// "DICT", count, 4 spare bytes, offset-table offset (20), string-area offset, the offsets,
// then the NUL-ended texts.
inline std::string build_dict(const std::vector<std::string> &entries)
{
    std::string out = "DICT";
    uint32_t n = (uint32_t)entries.size();
    put32(out, n);
    put32(out, 0);
    put32(out, 20);
    put32(out, 20 + 4 * n);
    uint32_t off = 0;
    for (const std::string &e : entries) {
        put32(out, off);
        off += (uint32_t)e.size() + 1;
    }
    for (const std::string &e : entries) {
        out.append(e);
        out.push_back('\0');
    }
    return out;
}

} // namespace wfst_data

#endif
