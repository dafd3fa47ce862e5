#include <assert.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>

#include <utility>

#include "asr_lib/asr_param.h"
#include "asr_lib/decoder/wfst/search_internal.h"

namespace {

TokMap l_maps[2];

int32_t max_toks;
int32_t read_arcs_cnt;
int32_t read_arc_cnt;
int64_t l_frames;
int64_t l_kept_sum;
int32_t l_kept_peak;

// Tokens come from a pool of fixed-size slots, so that a frame costs no allocation once the
// pool has grown to the search's peak. The free slots are kept on a stack of pointers rather
// than linked through themselves: taking one then reads no cold token.
const int32_t kChunkToks = 4096;
struct Chunk {
    Chunk *next;
    _Token toks[kChunkToks];
};
Chunk *l_chunks;
size_t l_chunk_cnt;

// The free stack and the token counts (tok_cnt, tok_max, and the test hook's cap on the tokens
// alive). The passes that make and release tokens by the thousand work on a copy in a local
// and store it back when they end: the compiler then keeps it in registers instead of loading
// it again after every store to a token or an entry.
struct Pool {
    _Token **free;
    size_t free_cnt;
    int32_t tok_cnt;
    int32_t tok_max;
    int32_t tok_cap;
};
Pool l_pool = {nullptr, 0, 0, 0, INT32_MAX};

// Adds a chunk and its slots to the free stack; false when memory ran out.
bool pool_grow(Pool &pool)
{
    _Token **stack =
        (_Token **)realloc(pool.free, sizeof(_Token *) * (l_chunk_cnt + 1) * kChunkToks);
    if (!stack)
        return false;
    pool.free = stack;
    Chunk *c = (Chunk *)malloc(sizeof(Chunk));
    if (!c)
        return false;
    c->next = l_chunks;
    l_chunks = c;
    l_chunk_cnt++;
    for (int32_t i = kChunkToks - 1; i >= 0; i--)
        pool.free[pool.free_cnt++] = &c->toks[i];
    return true;
}

// A slot for a new token, counted; false when none can be had.
inline bool pool_get(Pool &pool, _Token **t)
{
    if (pool.tok_cnt >= pool.tok_cap || (pool.free_cnt == 0 && !pool_grow(pool)))
        return false;
    *t = pool.free[--pool.free_cnt];
    if (++pool.tok_cnt > pool.tok_max)
        pool.tok_max = pool.tok_cnt;
    return true;
}

inline void pool_put(Pool &pool, _Token *t) { pool.free[pool.free_cnt++] = t; }

// Only an idle pool is given back: a live token may sit in any chunk.
void pool_release_if_idle()
{
    if (l_pool.tok_cnt != 0)
        return;
    while (l_chunks) {
        Chunk *n = l_chunks->next;
        free(l_chunks);
        l_chunks = n;
    }
    l_chunk_cnt = 0;
    free(l_pool.free);
    l_pool.free = nullptr;
    l_pool.free_cnt = 0;
}

// A token that entered its state by the packed arc `arc` from prev (null for the start token)
// at `cost`, which the caller has summed as (prev's cost + arc weight) + acoustic cost.
inline _Token *tok_new(const uint8_t *arc, float cost, _Token *prev)
{
    _Token *t;
    if (!pool_get(l_pool, &t))
        return nullptr;
    t->arc = arc;
    t->prev = prev;
    t->ref_cnt = 1;
    t->cost = cost;
    if (prev)
        prev->ref_cnt++;
    return t;
}

// tok_new for a token that has a predecessor, as every token but the start token does; false
// when it cannot be had.
__attribute__((always_inline)) inline bool tok_extend(Pool &pool, const uint8_t *arc, float cost,
                                                      _Token *prev, _Token **t)
{
    if (!pool_get(pool, t))
        return false;
    **t = _Token{arc, prev, 1, cost};
    prev->ref_cnt++;
    return true;
}

inline void tok_del(Pool &pool, _Token *t)
{
    while (t && --t->ref_cnt == 0) {
        _Token *prev = t->prev;
        pool_put(pool, t);
        pool.tok_cnt--;
        t = prev;
    }
}

inline void tok_del(_Token *t) { tok_del(l_pool, t); }

// How far ahead the loops over a token set warm what they will touch.
const uint32_t kPrefetchAhead = 8;

// The helpers that only warm the cache are inlined by force: the compiler takes a call that
// does nothing but prefetch for a call without effect, and drops it.
#define PREFETCHER __attribute__((always_inline)) inline

// Warms the token that releasing entry e + 2 x kPrefetchAhead will touch. (Warming its
// predecessor too, for a release that frees it, measured slower: deciding that reads the
// token before it has come.)
PREFETCHER void prefetch_release(const TokMap::Entry *e, const TokMap::Entry *last)
{
    if (e + 2 * kPrefetchAhead < last)
        __builtin_prefetch(e[2 * kPrefetchAhead].tok, 1);
}

void _ClearToks(TokMap *m)
{
    Pool pool = l_pool;
    TokMap::Entry *e = m->begin(), *last = m->end();
    for (; e < last; e++) {
        prefetch_release(e, last);
        tok_del(pool, e->tok);
    }
    l_pool = pool;
    m->clear();
}

// Per graph state: whether the set being built holds it (gen equal to l_gen; idx its entry),
// and what its first expansion learnt of its arcs (arcs, info), so that later expansions find
// the arcs without the state table and check less per arc, and the non-emitting pass skips at
// once a state that has no epsilon arc to follow. The slots belong to one graph, l_slot_image.
struct Slot {
    uint32_t gen;
    uint32_t idx;
    uint32_t arcs;
    uint32_t info;
};
Slot *l_slots;
uint32_t l_slot_cnt;
const uint8_t *l_slot_image;
uint32_t l_gen = 1;

// info, 0 while nothing is known: kKnown; kHasEps when an epsilon arc leads to another state;
// kLoops when a self-loop stands anywhere but last; kMarker when the last arc is a self-loop
// (the final marker, or any other: it is never followed); bits 4-11 the place of the first
// epsilon arc, or 255 when it lies further on; from bit 12 the arc count. A state with more
// arcs than that holds stays unknown and takes the checked path at every expansion.
const uint32_t kKnown = 1u;
const uint32_t kHasEps = 2u;
const uint32_t kLoops = 4u;
const uint32_t kMarker = 8u;
const uint32_t kFirstEpsShift = 4;
const uint32_t kCountShift = 12;
const uint32_t kMaxCountedArcs = 0xFFFFFu;

inline bool known(uint32_t info) { return (info & kKnown) != 0; }
inline uint32_t arc_count(uint32_t info) { return info >> kCountShift; }
inline uint32_t first_eps(uint32_t info) { return (info >> kFirstEpsShift) & 0xFFu; }

// The cheapest cost in cur_toks_ once its frame's emitting pass is done: the epsilon arcs
// that follow never lower a cost, and entries only come until pruning.
float l_best;

// A new set is being built: no state is in it.
void new_generation()
{
    if (++l_gen == 0) { // the stamps wrapped: old ones could look current again
        for (uint32_t s = 0; s < l_slot_cnt; s++)
            l_slots[s].gen = 0;
        l_gen = 1;
    }
}

// The slots of the handle's graph. Facts learnt about another graph are forgotten, in the
// slots and in the entries that carry them. False when the memory cannot be had.
bool ensure_slots(const uint8_t *image)
{
    uint32_t n = sfst_rd32(image + 4); // state_cnt
    if (n == 0)
        n = 1; // the start token's state 0 has a slot even in a graph without states
    if (l_slots && l_slot_image == image && l_slot_cnt == n)
        return true;
    for (TokMap *m : {cur_toks_, prev_toks_})
        for (TokMap::Entry &e : *m)
            e.info = 0;
    free(l_slots);
    l_slots = (Slot *)calloc(n, sizeof(Slot));
    l_slot_image = l_slots ? image : nullptr;
    l_slot_cnt = l_slots ? n : 0;
    l_gen = 1;
    return l_slots != nullptr;
}

void release_slots()
{
    free(l_slots);
    l_slots = nullptr;
    l_slot_image = nullptr;
    l_slot_cnt = 0;
}

// Where a pass fills cur_toks_: the set, the token pool, the slots and the counts of arc lists
// opened and arcs read, held in a local for the pass (see Pool) and stored back when it ends.
struct Fill {
    TokMap cur;
    Pool pool;
    Slot *slots;
    uint32_t gen;
    int32_t lists;
    int32_t arcs;

    Fill() : cur(*cur_toks_), pool(l_pool), slots(l_slots), gen(l_gen), lists(0), arcs(0) {}
    void store()
    {
        *cur_toks_ = cur;
        l_pool = pool;
        read_arcs_cnt += lists;
        read_arc_cnt += arcs;
    }
};

// The facts of state s's arcs [p, end).
uint32_t learn(uint32_t s, const uint8_t *p, const uint8_t *end)
{
    const uint32_t n = (uint32_t)((end - p) / SFST_ARC_SIZE);
    if (n > kMaxCountedArcs)
        return 0;
    uint32_t info = kKnown | n << kCountShift, eps_at = 255;
    for (uint32_t i = 0; i < n; i++) {
        uint32_t next, ilabel;
        float weight;
        _parse_arc(p + (size_t)SFST_ARC_SIZE * i, &next, &ilabel, &weight);
        if (next == s)
            info |= i + 1 == n ? kMarker : kLoops;
        else if (ilabel == 0 && !(info & kHasEps)) {
            info |= kHasEps;
            eps_at = i < 255 ? i : 255;
        }
    }
    return info | eps_at << kFirstEpsShift;
}

// The packed arcs of state s, or false for a state the graph does not have (the reader
// says so).
inline bool state_arcs(const uint8_t *image, uint32_t s, const uint8_t **begin,
                       const uint8_t **end)
{
    if (s >= sfst_rd32(image + 4)) { // state_cnt
        sfst_iter_t refused;
        sfst_iter_state_init(image, s, &refused);
        return false;
    }
    sfst_state_arcs(image, s, begin, end);
    return true;
}

// Opens the arc list of e's state for an expansion, counted (also when the graph refuses the
// state): its packed arcs [*p, *end), and what is known of them. The first expansion of a
// state reads the state table and learns its arcs into its slot and e.
inline bool open_arcs(Fill &f, const uint8_t *image, TokMap::Entry &e, const uint8_t **p,
                      const uint8_t **end, uint32_t *info)
{
    f.lists++;
    if (known(e.info)) {
        *info = e.info;
        *p = image + e.arcs;
        *end = *p + (size_t)SFST_ARC_SIZE * arc_count(e.info);
        f.arcs += (int32_t)arc_count(e.info);
        return true;
    }
    const uint32_t s = e.state;
    if (!state_arcs(image, s, p, end))
        return false;
    f.arcs += (int32_t)((*end - *p) / SFST_ARC_SIZE);
    *info = 0;
    if (s < l_slot_cnt && l_slot_image == image) {
        *info = e.info = l_slots[s].info = learn(s, *p, *end);
        e.arcs = l_slots[s].arcs = (uint32_t)(*p - image);
    }
    return true;
}

// Warms the cache for an expansion of e to come.
PREFETCHER void prefetch_arcs(const uint8_t *image, const TokMap::Entry &e)
{
    if (!known(e.info))
        return;
    const uint8_t *p = image + e.arcs;
    __builtin_prefetch(p);
    __builtin_prefetch(p + (size_t)SFST_ARC_SIZE * arc_count(e.info) - 1);
}

// Gives state the path through arc from prev (never null) at cost, unless a token of equal or
// lower cost holds it; its entry when it did, else null. The token is made only then. A token
// or entry that cannot be had ends that path; the search goes on.
__attribute__((always_inline)) inline TokMap::Entry *relax(Fill &f, uint32_t state,
                                                           const uint8_t *arc, _Token *prev,
                                                           float cost)
{
    Slot &sl = f.slots[state];
    _Token *n;
    if (sl.gen == f.gen) {
        TokMap::Entry &e = f.cur[sl.idx];
        if (!(e.cost > cost) || !tok_extend(f.pool, arc, cost, prev, &n))
            return nullptr;
        tok_del(f.pool, e.tok);
        e.tok = n;
        e.cost = cost;
        return &e;
    }
    const uint32_t idx = f.cur.size();
    if (!f.cur.reserve(idx + 1) || !tok_extend(f.pool, arc, cost, prev, &n))
        return nullptr;
    TokMap::Entry &e = f.cur.append(TokMap::Entry{state, cost, n, sl.arcs, sl.info});
    sl.gen = f.gen;
    sl.idx = idx;
    return &e;
}

// A LIFO of entry places still to expand by epsilon arcs; its memory is kept across frames,
// and the pass works on a copy in a local (see Pool).
struct Queue {
    uint32_t *items;
    size_t len;
    size_t cap;

    bool push(uint32_t i)
    {
        if (len == cap) {
            size_t ncap = cap ? cap * 2 : 1024;
            uint32_t *n = (uint32_t *)realloc(items, ncap * sizeof(uint32_t));
            if (!n)
                return false;
            items = n;
            cap = ncap;
        }
        items[len++] = i;
        return true;
    }
};
Queue l_queue;

// The emitting pass's work on the arc at p of token t: labels above label_max (a phone table
// that does not match the graph) are not followed rather than read past the row; epsilon arcs
// are the non-emitting pass's.
template <class Score>
inline void emit(Fill &f, const uint8_t *p, _Token *t, float cost, Score score,
                 uint32_t label_max, float beam, float *cutoff, float *best)
{
    uint32_t next, ilabel;
    float weight;
    _parse_arc(p, &next, &ilabel, &weight);
    if (ilabel - 1u >= label_max) // 0, or beyond the row
        return;
    float ac = -score(ilabel);
    float total = (cost + weight) + ac;
    if (total >= *cutoff)
        return;
    if (total + beam < *cutoff)
        *cutoff = total + beam;
    if (relax(f, next, p, t, total) && total < *best)
        *best = total;
}

// score(label): the log-likelihood of an input label in this frame; num_indices the
// producer's row width.
template <class Score>
void _ProcessEmitting(decoder_t *d, Score score, uint32_t num_indices)
{
    const uint32_t label_max = num_indices ? num_indices - 1 : 0;
    const uint8_t *image = d->sfst;
    const float beam = d->beam;
    float cutoff = INFINITY, best = INFINITY;
    Fill f;
    TokMap::Entry *e = prev_toks_->begin(), *last = prev_toks_->end();
    for (; e < last; e++) {
        if (e + kPrefetchAhead < last)
            prefetch_arcs(image, e[kPrefetchAhead]);
        const uint8_t *p, *end;
        uint32_t info;
        if (!open_arcs(f, image, *e, &p, &end, &info))
            continue;
        _Token *t = e->tok;
        const float cost = e->cost;
        if (known(info) && !(info & kLoops)) {
            // Self-loops never followed: none here but perhaps the last arc.
            if (info & kMarker)
                end -= SFST_ARC_SIZE;
            for (; p < end; p += SFST_ARC_SIZE)
                emit(f, p, t, cost, score, label_max, beam, &cutoff, &best);
        } else {
            const uint32_t s = e->state;
            for (; p < end; p += SFST_ARC_SIZE)
                if ((sfst_rd32(p) & 0x0FFFFFFFu) != s)
                    emit(f, p, t, cost, score, label_max, beam, &cutoff, &best);
        }
    }
    f.store();
    l_best = best;
    d->num_frames_decoded_++;
}

// A state is expanded by epsilon arcs when it may have one; one that has none is counted as
// expanded without reading its arcs again.
inline bool needs_expansion(Fill &f, const TokMap::Entry &e)
{
    if (!known(e.info) || (e.info & kHasEps))
        return true;
    f.lists++;
    f.arcs += (int32_t)arc_count(e.info);
    return false;
}

void _ProcessNonemitting(decoder_t *d)
{
    const uint8_t *image = d->sfst;
    const float cutoff = l_best + d->beam;
    Fill f;
    TokMap &cur = f.cur;
    // The queue holds entry places: an entry keeps its place while the pass adds others.
    // Epsilon arcs never lower a cost, so a token already above the cutoff leads only to
    // tokens the pass would drop: its state is not expanded. A state that a cheaper token
    // reaches later is queued then.
    Queue q = l_queue;
    q.len = 0;
    for (uint32_t i = 0; i < cur.size(); i++)
        if (!(cur[i].cost > cutoff) && needs_expansion(f, cur[i]))
            q.push(i); // a state that cannot be queued keeps its token unexpanded
    while (q.len > 0) {
        const uint32_t i = q.items[--q.len];
        if (q.len > 0)
            prefetch_arcs(image, cur[q.items[q.len - 1]]);
        assert(i < cur.size() && "tok != NULL");
        TokMap::Entry &e = cur[i];
        const uint32_t s = e.state;
        _Token *t = e.tok;
        const float cost = e.cost;
        const uint8_t *p, *end;
        uint32_t info;
        if (!open_arcs(f, image, e, &p, &end, &info))
            continue;
        if (known(info)) {
            if (!(info & kHasEps)) // learnt just now
                continue;
            p += (size_t)SFST_ARC_SIZE * first_eps(info);
        }
        for (; p < end; p += SFST_ARC_SIZE) {
            uint32_t next, ilabel;
            float weight;
            _parse_arc(p, &next, &ilabel, &weight);
            if (ilabel != 0 || next == s)
                continue;
            float n_cost = (cost + weight) + 0.0f;
            if (n_cost > cutoff)
                continue;
            TokMap::Entry *n = relax(f, next, p, t, n_cost);
            if (n && needs_expansion(f, *n))
                q.push((uint32_t)(n - cur.begin()));
        }
    }
    l_queue = q;
    f.store();
}

void _PruneToks(TokMap *m, float beam)
{
    if (m->empty()) {
        puts("No tokens to prune.");
        return;
    }
    if ((int32_t)m->size() > max_toks)
        max_toks = (int32_t)m->size();
    const float limit = l_best + beam;
    uint32_t kept = 0;
    Pool pool = l_pool;
    TokMap::Entry *e = m->begin(), *last = m->end();
    for (; e < last; e++) {
        if (e->cost < limit) {
            if (e != m->begin() + kept)
                (*m)[kept] = *e;
            kept++;
            continue;
        }
        prefetch_release(e, last);
        tok_del(pool, e->tok);
    }
    l_pool = pool;
    m->truncate(kept);
    l_frames++;
    l_kept_sum += kept;
    if ((int32_t)kept > l_kept_peak)
        l_kept_peak = (int32_t)kept;
}

void _InitDecoding(decoder_t *d)
{
    _ClearToks(cur_toks_);
    _ClearToks(prev_toks_);
    d->num_frames_decoded_ = 0;
    read_arc_cnt = 0;
    read_arcs_cnt = 0;
    const bool slots = ensure_slots(d->sfst);
    new_generation();
    l_best = INFINITY;
    const float cost = sfst_first_arc.weight + 0.0f;
    _Token *start = tok_new(sfst_first_arc.data, cost, nullptr);
    if (start && !cur_toks_->push(TokMap::Entry{0, cost, start, 0, 0}))
        tok_del(start);
    // Without slots no frame can be searched: the start token stands alone.
    if (!slots || cur_toks_->empty())
        return;
    (*cur_toks_)[0].arcs = l_slots[0].arcs;
    (*cur_toks_)[0].info = l_slots[0].info;
    l_slots[0].gen = l_gen;
    l_slots[0].idx = 0;
    l_best = cost;
    _ProcessNonemitting(d);
}

template <class Score> void advance_frame(decoder_t *d, Score score, uint32_t num_indices)
{
    _ProcessEmitting(d, score, num_indices);
    _ProcessNonemitting(d);
}

void _AdvanceDecoding(decoder_t *d, producer_t *producer)
{
    d->num_frames_decoded_ = 0;
    const int32_t num_frames_ready = producer->NumFramesReady(producer);
    assert(num_frames_ready >= (int32_t)d->num_frames_decoded_);
    // The search needs only LogLikelihood and NumFramesReady; a producer that also tells its
    // row width gets its labels checked against it.
    const uint32_t num_indices =
        producer->NumIndices ? (uint32_t)producer->NumIndices(producer) : UINT32_MAX;
    const bool slots = ensure_slots(d->sfst);
    while ((int32_t)d->num_frames_decoded_ < num_frames_ready) {
        _ClearToks(prev_toks_);
        std::swap(cur_toks_, prev_toks_);
        new_generation();
        l_best = INFINITY;
        const int32_t f = (int32_t)d->num_frames_decoded_;
        if (!slots) // no token can be placed: every path ends here
            d->num_frames_decoded_++;
        else if (const float *row = producer_row(producer, f))
            advance_frame(d, [row](uint32_t label) { return row[label]; }, num_indices);
        else
            advance_frame(
                d,
                [producer, f](uint32_t label) {
                    return producer->LogLikelihood(producer, f, (int32_t)label);
                },
                num_indices);
        _PruneToks(cur_toks_, d->beam);
    }
}

void print_counts()
{
    printf("    read arcs cnt=%d; read arc cnt=%d\n", read_arcs_cnt, read_arc_cnt);
    printf("    tok_max alloc %d (%u KB)\n", l_pool.tok_max,
           (unsigned)((uint32_t)l_pool.tok_max * 16u / 1024u));
}

} // namespace

TokMap *cur_toks_ = &l_maps[0];
TokMap *prev_toks_ = &l_maps[1];

wfst_search_stats_t wfst_search_stats()
{
    return wfst_search_stats_t{max_toks,         read_arcs_cnt, read_arc_cnt,
                               l_pool.tok_cnt,   l_pool.tok_max, l_frames,
                               l_kept_sum,       l_kept_peak};
}

void wfst_tok_limit(int32_t limit) { l_pool.tok_cap = limit > 0 ? limit : INT32_MAX; }

size_t wfst_tok_pool_bytes() { return l_chunk_cnt * sizeof(Chunk); }

decoder_t *decoder_Init(const uint8_t *sfst, const uint32_t *olab, float beam)
{
    decoder_t *d = (decoder_t *)calloc(1, sizeof(decoder_t));
    if (!d)
        return nullptr;
    d->beam = beam;
    d->sfst = sfst;
    d->olab = olab;
    d->num_frames_decoded_ = 0;
    // The per-state slots are had now rather than in the first block.
    if (!ensure_slots(sfst)) {
        free(d);
        return nullptr;
    }
    return d;
}

void decoder_Deinit(decoder_t *d)
{
    _ClearToks(cur_toks_);
    _ClearToks(prev_toks_);
    free(d);
    pool_release_if_idle();
    for (TokMap &m : l_maps)
        m.release();
    release_slots();
    free(l_queue.items);
    l_queue = Queue{};
}

void decoder_Clear(decoder_t *d)
{
    _InitDecoding(d);
    max_toks = 0;
}

int32_t decoder_Decoding(decoder_t *d, producer_t *producer)
{
    struct timespec t0 = utils_now();
    _AdvanceDecoding(d, producer);
    if (ts_asr_dbg_flag & ASR_DBG_WFST_TIME)
        utils_time_line("WFST", &t0);
    if (ts_asr_dbg_flag & ASR_DBG_WFST_PATH) {
        printf("    Frame CNT=%d\n", producer->NumFramesReady(producer));
        printf("    max_toks=%d\n", max_toks);
        print_counts();
    }
    return cur_toks_->empty() ? 1 : 0;
}

int32_t decoder_Decode(decoder_t *d, producer_t *producer)
{
    struct timespec t0 = utils_now();
    max_toks = 0;
    _InitDecoding(d);
    _AdvanceDecoding(d, producer);
    if (ts_asr_dbg_flag & ASR_DBG_WFST_TIME)
        utils_time_line("Decodeing", &t0);
    if (ts_asr_dbg_flag & ASR_DBG_WFST_PATH) {
        printf("    Frame CNT=%d, max_toks=%d\n", producer->NumFramesReady(producer), max_toks);
        print_counts();
    }
    return cur_toks_->empty() ? 0 : 1;
}
