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

// A flat open-addressing map from state to token. Entries live in a dense array in insertion
// order, which is also the iteration order; the probe table holds entry numbers stamped with
// a generation, so emptying the map costs nothing per slot.
class TokMap {
public:
    struct Entry {
        uint32_t state;
        _Token *tok;
    };

    ~TokMap() { release(); }

    uint32_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    Entry *begin() { return entries_; }
    Entry *end() { return entries_ + size_; }

    // The entry of state, or null.
    Entry *find(uint32_t state) const
    {
        if (size_ == 0)
            return nullptr;
        for (uint32_t i = hash(state) & mask_;; i = (i + 1) & mask_) {
            const Slot &s = slots_[i];
            if (s.gen != gen_)
                return nullptr;
            if (entries_[s.idx].state == state)
                return &entries_[s.idx];
        }
    }

    // The entry of state; or null, with *hole the free slot where the search ended (kNoHole
    // while the map has no table), for insert_at.
    Entry *find(uint32_t state, uint32_t *hole) const
    {
        if (cap_ == 0) {
            *hole = kNoHole;
            return nullptr;
        }
        for (uint32_t i = hash(state) & mask_;; i = (i + 1) & mask_) {
            const Slot &s = slots_[i];
            if (s.gen != gen_) {
                *hole = i;
                return nullptr;
            }
            if (entries_[s.idx].state == state)
                return &entries_[s.idx];
        }
    }

    // Adds a state that is not in the map. False when memory ran out.
    bool insert(uint32_t state, _Token *tok)
    {
        if ((size_ + 1) * 2 > cap_ && !grow())
            return false;
        entries_[size_] = Entry{state, tok};
        place(state, size_);
        size_++;
        return true;
    }

    // insert, for a state that find has just missed at hole: no second search unless the
    // table must grow first.
    bool insert_at(uint32_t hole, uint32_t state, _Token *tok)
    {
        if (hole == kNoHole || (size_ + 1) * 2 > cap_)
            return insert(state, tok);
        entries_[size_] = Entry{state, tok};
        slots_[hole] = Slot{gen_, size_};
        size_++;
        return true;
    }

    void clear()
    {
        size_ = 0;
        if (++gen_ == 0) { // the stamps wrapped: old ones could look current again
            memset(slots_, 0, sizeof(Slot) * cap_);
            gen_ = 1;
        }
    }

    // Gives back the memory; the map must be empty of tokens the caller still counts.
    void release()
    {
        free(slots_);
        free(entries_);
        slots_ = nullptr;
        entries_ = nullptr;
        cap_ = size_ = 0;
        mask_ = 0;
        gen_ = 1;
    }

private:
    static const uint32_t kNoHole = 0xFFFFFFFFu;

    struct Slot {
        uint32_t gen;
        uint32_t idx;
    };

    static uint32_t hash(uint32_t s)
    {
        s ^= s >> 16;
        s *= 0x7feb352du;
        s ^= s >> 15;
        return s;
    }

    void place(uint32_t state, uint32_t idx)
    {
        uint32_t i = hash(state) & mask_;
        while (slots_[i].gen == gen_)
            i = (i + 1) & mask_;
        slots_[i] = Slot{gen_, idx};
    }

    bool grow()
    {
        uint32_t ncap = cap_ ? cap_ * 2 : 64;
        Slot *ns = (Slot *)calloc(ncap, sizeof(Slot));
        Entry *ne = (Entry *)malloc(sizeof(Entry) * (ncap / 2));
        if (!ns || !ne) {
            free(ns);
            free(ne);
            return false;
        }
        if (size_)
            memcpy(ne, entries_, sizeof(Entry) * size_);
        free(slots_);
        free(entries_);
        slots_ = ns;
        entries_ = ne;
        cap_ = ncap;
        mask_ = ncap - 1;
        gen_ = 1;
        for (uint32_t k = 0; k < size_; k++)
            place(entries_[k].state, k);
        return true;
    }

    Slot *slots_ = nullptr;
    Entry *entries_ = nullptr;
    uint32_t cap_ = 0;
    uint32_t mask_ = 0;
    uint32_t size_ = 0;
    uint32_t gen_ = 1;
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
