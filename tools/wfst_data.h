// Writers of the large-vocabulary decoder's data files, shared by the wfst_mkdata tool, the
// tests and the benchmarks:
//  - an SFST graph and its output-label table from a transducer in OpenFst's text form
//    (fstprint output: "src dst ilabel olabel [weight]" and "state [final weight]" lines,
//    numeric labels, the first line's source state is the start state);
//  - a binary "DICT" file from a text dictionary (one entry per newline-ended line);
//  - a text dictionary from an OpenFst symbol table ("symbol id" lines).
#ifndef TOVIK_TOOLS_WFST_DATA_H
#define TOVIK_TOOLS_WFST_DATA_H

#include <math.h>
#include <stdint.h>
#include <stdlib.h>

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

// A state number or label: decimal digits only (no sign, no trailing characters), at most max.
inline bool parse_uint(const std::string &field, uint32_t max, uint32_t *v)
{
    if (field.empty() || field.size() > 10)
        return false;
    for (char c : field)
        if (c < '0' || c > '9')
            return false;
    unsigned long long x = std::stoull(field);
    if (x > max)
        return false;
    *v = (uint32_t)x;
    return true;
}

// A weight: the whole field is one number.
inline bool parse_float(const std::string &field, float *v)
{
    const char *s = field.c_str();
    char *end = nullptr;
    float x = strtof(s, &end);
    if (end == s || *end != '\0')
        return false;
    *v = x;
    return true;
}

// Calls line(lineno, fields) for every line of text that has fields (separated by blanks or
// tabs; lines numbered from 1) until a call returns false, which this then returns.
template <class Line>
inline bool for_each_line(const std::string &text, Line line)
{
    std::istringstream in(text);
    std::string s;
    int lineno = 0;
    while (std::getline(in, s)) {
        lineno++;
        std::istringstream ls(s);
        std::vector<std::string> f;
        std::string tok;
        while (ls >> tok)
            f.push_back(tok);
        if (!f.empty() && !line(lineno, f))
            return false;
    }
    return true;
}

// Reads OpenFst's text form with numeric labels. Every field is read strictly and every error
// names its line; a graph without arcs is refused. Self-loops, which the search never follows,
// are reported in *warnings (when given) with their state.
inline bool parse_fst_text(const std::string &text, Graph *g, std::string *err,
                           std::vector<std::string> *warnings = nullptr)
{
    *g = Graph();
    bool have_start = false;
    auto note_state = [&](uint32_t s) {
        g->num_states = std::max(g->num_states, s + 1);
        if (!have_start) {
            g->start = s;
            have_start = true;
        }
    };
    const std::string arc_form = "; an arc line is: source next input-label output-label [weight]";
    bool ok = for_each_line(text, [&](int lineno, const std::vector<std::string> &f) {
        auto fail = [&](const std::string &why) {
            *err = "line " + std::to_string(lineno) + ": " + why;
            return false;
        };
        auto bad = [&](const std::string &what, const std::string &field,
                       const std::string &form) {
            return fail(what + " \"" + field + "\" is not " + form);
        };
        float w = 0.0f;
        if (f.size() == 1 || f.size() == 2) {
            uint32_t s;
            if (!parse_uint(f[0], kMaxState, &s))
                return bad("state", f[0], "a state number");
            if (f.size() == 2 && !parse_float(f[1], &w))
                return bad("final weight", f[1], "a number");
            note_state(s);
            g->finals[s] = w;
        } else if (f.size() == 4 || f.size() == 5) {
            Arc a;
            if (!parse_uint(f[0], kMaxState, &a.src))
                return bad("source state", f[0], "a state number" + arc_form);
            if (!parse_uint(f[1], kMaxState, &a.dst))
                return bad("next state", f[1], "a state number" + arc_form);
            if (!parse_uint(f[2], 0xFFFFFFFFu, &a.ilabel))
                return bad("input label", f[2], "a label" + arc_form);
            if (!parse_uint(f[3], 0xFFFFFFFFu, &a.olabel))
                return bad("output label", f[3], "a label" + arc_form);
            if (f.size() == 5 && !parse_float(f[4], &w))
                return bad("weight", f[4], "a number");
            if (a.ilabel >= kFinalLabel)
                return fail("input label " + f[2] + " above 4094");
            a.weight = w;
            note_state(a.src);
            note_state(a.dst);
            if (a.src == a.dst && warnings)
                warnings->push_back("state " + f[0] + ": self-loop on line " +
                                    std::to_string(lineno) + " is never followed by the search");
            g->arcs.push_back(a);
        } else {
            return fail(std::to_string(f.size()) + " fields" + arc_form +
                        ", a final line: state [weight]");
        }
        if (!(w >= 0.0f) || isinf(w))
            return fail("weight " + f.back() + " cannot be stored (0 to 7.96875 only)");
        return true;
    });
    if (ok && g->arcs.empty()) {
        *err = "no arcs: the graph reads nothing";
        return false;
    }
    return ok;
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

const uint32_t kMaxSymbolId = (1u << 24) - 1;

// The entries of an OpenFst symbol table ("symbol id" lines, as fstcompile reads them and
// fstprint --save_isymbols writes them) in the engine's order: entry i is the symbol of id i,
// and an id that the table skips becomes an empty entry.
inline bool parse_symbol_table(const std::string &text, std::vector<std::string> *entries,
                               std::string *err)
{
    entries->clear();
    std::vector<bool> seen;
    return for_each_line(text, [&](int lineno, const std::vector<std::string> &f) {
        uint32_t id = 0;
        std::string why;
        if (f.size() != 2)
            why = std::to_string(f.size()) + " fields; a line is: symbol id";
        else if (!parse_uint(f[1], kMaxSymbolId, &id))
            why = "id \"" + f[1] + "\" is not a number up to " + std::to_string(kMaxSymbolId);
        else if (id < seen.size() && seen[id])
            why = "id " + f[1] + " given twice";
        if (!why.empty()) {
            *err = "line " + std::to_string(lineno) + ": " + why;
            return false;
        }
        if (id >= entries->size()) {
            entries->resize(id + 1);
            seen.resize(id + 1, false);
        }
        (*entries)[id] = f[0];
        seen[id] = true;
        return true;
    });
}

// The engine's text form of a table: one entry per newline-ended line.
inline std::string build_dict_text(const std::vector<std::string> &entries)
{
    std::string out;
    for (const std::string &e : entries)
        out += e + "\n";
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
