#include <assert.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>

#include <utility>

#include "asr_lib/asr_param.h"
#include "asr_lib/decoder/wfst/search_internal.h"

namespace {

TokMap l_maps[3];
// Scratch of pruning: it is filled with the survivors and then exchanged with cur_toks_.
TokMap *l_kept = &l_maps[2];

int32_t max_toks;
int32_t read_arcs_cnt;
int32_t read_arc_cnt;
int32_t tok_cnt;
int32_t tok_max;
int64_t l_frames;
int64_t l_kept_sum;
int32_t l_kept_peak;

// Tokens come from a pool of fixed-size slots kept on a free list, so that a frame costs no
// allocation once the pool has grown to the search's peak.
const int32_t kChunkToks = 4096;
struct Chunk {
    Chunk *next;
    _Token toks[kChunkToks];
};
Chunk *l_chunks;
size_t l_chunk_cnt;
_Token *l_free;
int32_t l_tok_limit;

_Token *pool_get()
{
    if (l_tok_limit > 0 && tok_cnt >= l_tok_limit)
        return nullptr;
    if (!l_free) {
        Chunk *c = (Chunk *)malloc(sizeof(Chunk));
        if (!c)
            return nullptr;
        c->next = l_chunks;
        l_chunks = c;
        l_chunk_cnt++;
        for (int32_t i = kChunkToks - 1; i >= 0; i--) {
            c->toks[i].prev = l_free;
            l_free = &c->toks[i];
        }
    }
    _Token *t = l_free;
    l_free = t->prev;
    return t;
}

void pool_put(_Token *t)
{
    t->prev = l_free;
    l_free = t;
}

// Only an idle pool is given back: a live token may sit in any chunk.
void pool_release_if_idle()
{
    if (tok_cnt != 0)
        return;
    while (l_chunks) {
        Chunk *n = l_chunks->next;
        free(l_chunks);
        l_chunks = n;
    }
    l_chunk_cnt = 0;
    l_free = nullptr;
}

// A token that entered its state by the packed arc `arc` from prev (null for the start token)
// at `cost`, which the caller has summed as (prev's cost + arc weight) + acoustic cost.
_Token *tok_new(const uint8_t *arc, float cost, _Token *prev)
{
    _Token *t = pool_get();
    if (!t)
        return nullptr;
    t->arc = arc;
    t->prev = prev;
    t->ref_cnt = 1;
    t->cost = cost;
    if (prev)
        prev->ref_cnt++;
    if (++tok_cnt > tok_max)
        tok_max = tok_cnt;
    return t;
}

void tok_del(_Token *t)
{
    while (t && --t->ref_cnt == 0) {
        _Token *prev = t->prev;
        pool_put(t);
        tok_cnt--;
        t = prev;
    }
}

void _ClearToks(TokMap *m)
{
    for (TokMap::Entry &e : *m)
        tok_del(e.tok);
    m->clear();
}

// Gives state the path through arc from prev at cost, unless a token of equal or lower cost
// holds it; true when it did. The token is made only then. A token or map entry that cannot be
// had ends that path; the search goes on.
bool relax(TokMap *m, uint32_t state, const uint8_t *arc, _Token *prev, float cost)
{
    uint32_t hole;
    TokMap::Entry *e = m->find(state, &hole);
    if (e && !(e->tok->cost > cost))
        return false;
    _Token *n = tok_new(arc, cost, prev);
    if (!n)
        return false;
    if (e) {
        tok_del(e->tok);
        e->tok = n;
        return true;
    }
    if (m->insert_at(hole, state, n))
        return true;
    tok_del(n);
    return false;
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

// Opens state s's arc list (counted, also when the graph refuses the state) and calls
// f(arc, next state, input label, weight) for each of its arcs in file order except the
// self-loops, which the search never follows (the final marker among them).
template <class F> inline void for_each_arc(const uint8_t *image, uint32_t s, F f)
{
    read_arcs_cnt++;
    const uint8_t *p, *end;
    if (!state_arcs(image, s, &p, &end))
        return;
    read_arc_cnt += (int32_t)((end - p) / SFST_ARC_SIZE);
    for (; p < end; p += SFST_ARC_SIZE) {
        uint32_t next, ilabel;
        float weight;
        _parse_arc(p, &next, &ilabel, &weight);
        if (next != s)
            f(p, next, ilabel, weight);
    }
}

// A LIFO of states still to expand by epsilon arcs; kept across frames.
uint32_t *l_queue;
size_t l_queue_len;
size_t l_queue_cap;

bool queue_push(uint32_t s)
{
    if (l_queue_len == l_queue_cap) {
        size_t ncap = l_queue_cap ? l_queue_cap * 2 : 1024;
        uint32_t *nq = (uint32_t *)realloc(l_queue, ncap * sizeof(uint32_t));
        if (!nq)
            return false;
        l_queue = nq;
        l_queue_cap = ncap;
    }
    l_queue[l_queue_len++] = s;
    return true;
}

// num_indices: the producer's row width; labels at or above it (a phone table that does not
// match the graph) are not followed rather than read past the row.
void _ProcessEmitting(decoder_t *d, producer_t *producer, uint32_t num_indices)
{
    const int32_t f = (int32_t)d->num_frames_decoded_;
    const float beam = d->beam;
    float cutoff = INFINITY;
    for (const TokMap::Entry &e : *prev_toks_) {
        _Token *t = e.tok;
        const float cost = t->cost;
        for_each_arc(d->sfst, e.state, [&](const uint8_t *arc, uint32_t next, uint32_t ilabel,
                                           float weight) {
            if (ilabel == 0 || ilabel >= num_indices)
                return;
            float ac = -producer->LogLikelihood(producer, f, (int32_t)ilabel);
            float total = (cost + weight) + ac;
            if (total >= cutoff)
                return;
            if (total + beam < cutoff)
                cutoff = total + beam;
            relax(cur_toks_, next, arc, t, total);
        });
    }
    d->num_frames_decoded_++;
}

void _ProcessNonemitting(decoder_t *d)
{
    float best = INFINITY;
    for (const TokMap::Entry &e : *cur_toks_)
        if (e.tok->cost < best)
            best = e.tok->cost;
    const float cutoff = best + d->beam;
    // Epsilon arcs never lower a cost, so a token already above the cutoff leads only to
    // tokens the pass would drop: its state is not expanded. A state that a cheaper token
    // reaches later is queued then.
    l_queue_len = 0;
    for (const TokMap::Entry &e : *cur_toks_)
        if (!(e.tok->cost > cutoff))
            queue_push(e.state); // a state that cannot be queued keeps its token unexpanded
    while (l_queue_len > 0) {
        const uint32_t s = l_queue[--l_queue_len];
        TokMap::Entry *e = cur_toks_->find(s);
        assert(e != NULL && "tok != NULL");
        _Token *t = e->tok;
        const float cost = t->cost;
        for_each_arc(d->sfst, s, [&](const uint8_t *arc, uint32_t next, uint32_t ilabel,
                                     float weight) {
            if (ilabel != 0)
                return;
            float n_cost = (cost + weight) + 0.0f;
            if (n_cost > cutoff)
                return;
            if (relax(cur_toks_, next, arc, t, n_cost))
                queue_push(next);
        });
    }
}

void _PruneToks(TokMap *&m, float beam)
{
    if (m->empty()) {
        puts("No tokens to prune.");
        return;
    }
    float best = INFINITY;
    for (TokMap::Entry &e : *m)
        if (e.tok->cost < best)
            best = e.tok->cost;
    if ((int32_t)m->size() > max_toks)
        max_toks = (int32_t)m->size();
    const float limit = best + beam;
    l_kept->clear();
    for (TokMap::Entry &e : *m) {
        // The kept map is never larger than the old one, but it may still have to grow.
        if (e.tok->cost < limit && l_kept->insert(e.state, e.tok))
            continue;
        tok_del(e.tok);
    }
    m->clear();
    std::swap(m, l_kept);
    l_frames++;
    l_kept_sum += m->size();
    if ((int32_t)m->size() > l_kept_peak)
        l_kept_peak = (int32_t)m->size();
}

void _InitDecoding(decoder_t *d)
{
    _ClearToks(cur_toks_);
    _ClearToks(prev_toks_);
    _Token *start = tok_new(sfst_first_arc.data, sfst_first_arc.weight + 0.0f, nullptr);
    if (start && !cur_toks_->insert(0, start))
        tok_del(start);
    d->num_frames_decoded_ = 0;
    read_arc_cnt = 0;
    read_arcs_cnt = 0;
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
    while ((int32_t)d->num_frames_decoded_ < num_frames_ready) {
        _ClearToks(prev_toks_);
        std::swap(cur_toks_, prev_toks_);
        _ProcessEmitting(d, producer, num_indices);
        _ProcessNonemitting(d);
        _PruneToks(cur_toks_, d->beam);
    }
}

void print_counts()
{
    printf("    read arcs cnt=%d; read arc cnt=%d\n", read_arcs_cnt, read_arc_cnt);
    printf("    tok_max alloc %d (%u KB)\n", tok_max, (unsigned)((uint32_t)tok_max * 16u / 1024u));
}

} // namespace

TokMap *cur_toks_ = &l_maps[0];
TokMap *prev_toks_ = &l_maps[1];

wfst_search_stats_t wfst_search_stats()
{
    return wfst_search_stats_t{max_toks, read_arcs_cnt, read_arc_cnt, tok_cnt,
                               tok_max,  l_frames,      l_kept_sum,   l_kept_peak};
}

void wfst_tok_limit(int32_t limit) { l_tok_limit = limit; }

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
    free(l_queue);
    l_queue = nullptr;
    l_queue_len = l_queue_cap = 0;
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
