#include <math.h>
#include <stdio.h>

#include <vector>

#include "asr_lib/decoder/wfst/search_internal.h"

static uint32_t eps_buf[DECODE_RESULT_MAX];
static int32_t eps_cnt;

static void _remove_eps(uint32_t *labels, uint32_t *count)
{
    eps_cnt = 0;
    for (uint32_t i = 0; i < *count; i++)
        if (labels[i] != 0 && labels[i] != SFST_NO_OLABEL)
            eps_buf[eps_cnt++] = labels[i];
    for (int32_t i = 0; i < eps_cnt; i++)
        labels[i] = eps_buf[i];
    *count = (uint32_t)eps_cnt;
}

static int32_t _ReachedFinal(decoder_t *d)
{
    for (TokMap::Entry &e : *cur_toks_)
        if (e.tok->cost != INFINITY && sfst_get_finalcost(d->sfst, e.state) != SFST_NOT_FINAL)
            return 1;
    return 0;
}

static int32_t _GetBestPath(decoder_t *d, decode_result_t *result)
{
    // One pass over the tokens, one final-cost lookup each, finds both candidates: the least
    // cost, and the least cost plus final cost, which wins when some token stands on a final
    // state. A state that is not final takes part there with its cost plus the not-final
    // value. On ties the first token met stays.
    _Token *best = nullptr, *best_final = nullptr;
    float best_cost = INFINITY, best_total = INFINITY;
    bool reached_final = false;
    for (TokMap::Entry &e : *cur_toks_) {
        const float cost = e.tok->cost;
        const float final_cost = sfst_get_finalcost(d->sfst, e.state);
        if (cost == INFINITY)
            continue;
        reached_final = reached_final || final_cost != SFST_NOT_FINAL;
        if (!best || cost < best_cost) {
            best = e.tok;
            best_cost = cost;
        }
        const float total = cost + final_cost;
        if (total != INFINITY && (!best_final || total < best_total)) {
            best_final = e.tok;
            best_total = total;
        }
    }
    _Token *chosen = reached_final ? best_final : best;
    if (!chosen)
        return -1;

    // The record holds DECODE_RESULT_MAX arcs: a longer path keeps its newest ones, which are
    // the words still being spoken. The history is walked once, newest arc first.
    const uint8_t *arcs[DECODE_RESULT_MAX];
    uint32_t n = 0;
    for (_Token *t = chosen; t->prev && n < DECODE_RESULT_MAX; t = t->prev)
        arcs[n++] = t->arc;
    for (uint32_t i = 0; i < n; i++)
        result->arc_idx[i] = (uint32_t)sfst_get_arc_idx(d->sfst, arcs[n - 1 - i]);
    result->arc_idx_cnt = n;

    result->ilabel_cnt = 0;
    result->olabel_cnt = 0;
    for (uint32_t i = 0; i < n; i++) {
        uint32_t idx = result->arc_idx[i];
        if (idx == SFST_START_ARC_IDX)
            continue;
        sfst_arc_t arc;
        if (sfst_get_arc(d->sfst, d->olab, idx, &arc) != 0)
            return -1;
        result->ilabel[result->ilabel_cnt++] = arc.ilabel;
        result->olabel[result->olabel_cnt++] = arc.olabel;
    }
    _remove_eps(result->ilabel, &result->ilabel_cnt);
    _remove_eps(result->olabel, &result->olabel_cnt);
    return 0;
}

int32_t decoder_ReachedFinal(decoder_t *d) { return _ReachedFinal(d); }

int32_t decoder_GetBestPath(decoder_t *d, decode_result_t *result)
{
    return _GetBestPath(d, result);
}

void decoder_PrintArcs(const uint32_t *values, int32_t n)
{
    puts("====DUMP RAW Data:");
    for (int32_t i = 0; i < n; i++)
        printf("%d,", (int)values[i]);
    printf("\n");
}

void decoder_PrintSymbols(const uint32_t *values, int32_t n, const dict_t *dict)
{
    decoder_PrintArcs(values, n);
    puts("====DUMP Symbol Strings:");
    for (int32_t i = 0; i < n; i++) {
        // A label the table does not have is left out rather than read past the table.
        if (values[i] < dict->word_cnt)
            printf("%s ", dict_get(dict, (int32_t)values[i]));
    }
    printf("\n");
}

void dump_tok(decoder_t *d, _Token *tok)
{
    std::vector<uint32_t> arcs;
    for (_Token *t = tok; t && t->prev; t = t->prev)
        arcs.push_back((uint32_t)sfst_get_arc_idx(d->sfst, t->arc));
    for (size_t i = arcs.size(); i > 0; i--)
        printf("%d,", (int)arcs[i - 1]);
    printf("\n");
}

void dump_toks(decoder_t *d, const char *caption)
{
    printf("Frame %d=================Dump toks %s:\n", (int)d->num_frames_decoded_, caption);
    int32_t n = 0;
    for (TokMap::Entry &e : *cur_toks_) {
        printf("%3d: State %d, cost %.3f: ", n++, (int)e.state, e.tok->cost);
        dump_tok(d, e.tok);
    }
    printf("\n");
}
