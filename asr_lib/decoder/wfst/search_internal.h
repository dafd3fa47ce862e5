// Internals shared by the search and its best-path read-out, and the few hooks the tests and
// benchmarks use to look inside.
#ifndef TOVIK_WFST_SEARCH_INTERNAL_H
#define TOVIK_WFST_SEARCH_INTERNAL_H

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "asr_lib/decoder/wfst/search.h"

struct _Token {
    const uint8_t *arc; // packed arc it entered its state by (start token: sfst_first_arc_data)
    _Token *prev;       // null only for the start token
    int32_t ref_cnt;    // its map entry (or its maker) plus every token whose prev it is
    float cost;
};

// A token set: one entry per graph state, in a dense array in the order in which the states
// were first reached, which is also the iteration order. A state's entry is found through the
// search's per-state slots (search.cc), which serve the set being built. A plain value that
// owns nothing by itself: the search copies it into a local while it fills it and gives its
// memory back with release.
class TokMap {
public:
    struct Entry {
        uint32_t state;
        float cost;    // tok->cost, kept here so that recombination reads no token
        _Token *tok;
        uint32_t arcs; // byte offset of the state's first arc in the graph, when info is known
        uint32_t info; // what the search learnt of the state's arcs; 0 while nothing
    };

    uint32_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    Entry *begin() { return entries_; }
    Entry *end() { return entries_ + size_; }
    Entry &operator[](uint32_t i) { return entries_[i]; }

    // Appends an entry. False when memory ran out.
    bool push(const Entry &e)
    {
        if (!reserve(size_ + 1))
            return false;
        append(e);
        return true;
    }

    // Room for n entries in all. False when memory ran out.
    bool reserve(uint32_t n) { return n <= cap_ || grow(n); }
    // Appends an entry to a set that has room for it.
    Entry &append(const Entry &e) { return entries_[size_++] = e; }

    // Keeps the first n entries.
    void truncate(uint32_t n) { size_ = n; }
    void clear() { size_ = 0; }

    // Gives back the memory; the set must be empty of tokens the caller still counts.
    void release()
    {
        free(entries_);
        entries_ = nullptr;
        cap_ = size_ = 0;
    }

private:
    bool grow(uint32_t n)
    {
        uint32_t ncap = cap_ ? cap_ : 64;
        while (ncap < n)
            ncap *= 2;
        Entry *ne = (Entry *)realloc(entries_, sizeof(Entry) * ncap);
        if (!ne)
            return false;
        entries_ = ne;
        cap_ = ncap;
        return true;
    }

    Entry *entries_ = nullptr;
    uint32_t cap_ = 0;
    uint32_t size_ = 0;
};

extern TokMap *cur_toks_;
extern TokMap *prev_toks_;

struct wfst_search_stats_t {
    int32_t max_toks;
    int32_t read_arcs_cnt;
    int32_t read_arc_cnt;
    int32_t tok_cnt;
    int32_t tok_max;
    // Since load, for the benchmarks: frames pruned, tokens kept summed over them, most kept.
    int64_t frames;
    int64_t kept_sum;
    int32_t kept_peak;
};

wfst_search_stats_t wfst_search_stats();
// Caps the tokens alive at once (0: no cap), so that tests can make allocation fail.
void wfst_tok_limit(int32_t limit);
// Bytes the token pool holds from the system.
size_t wfst_tok_pool_bytes();

void dump_tok(decoder_t *d, _Token *tok);
void dump_toks(decoder_t *d, const char *caption);

#endif
