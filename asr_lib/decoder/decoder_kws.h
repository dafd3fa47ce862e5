/* Keyword spotter internals: records, file-scope state and the search's building blocks.
 *
 * The dispatcher only needs the four operations in decoder.h; this header is for the two
 * sources of the spotter and for tests and benchmarks that drive the search directly. */
#ifndef TOVIK_DECODER_KWS_H
#define TOVIK_DECODER_KWS_H

#include <stddef.h>
#include <stdint.h>

#include "asr_lib/am/am.h"
#include "asr_lib/decoder/decoder.h"
#include "asr_lib/tovik_c.h"

TOVIK_BEGIN_C

#define ASR_KW_MAX 100
#define KWS_PNY_MAX 6
#define KWS_SIMILAR_MAX 10
#define KWS_LOG_MAX 100
#define KWS_BEAM 5
#define KWS_REPEAT_GAP 4
/* A syllable piece is looked up through a buffer of this size, NUL included. */
#define KWS_PIECE_MAX 20
#define KWS_SIMILAR_NONE 0xFFFF

/* One registered keyword. */
typedef struct {
    uint16_t pny[KWS_PNY_MAX]; /* vocabulary indices, first syllable first */
    uint16_t pny_cnt;          /* 0 to KWS_PNY_MAX */
    const char *text;          /* the caller's text; only printed during start */
    float gate;                /* a score at or above it is a detection */
} asr_kw_t;

/* One search token: a path through a keyword. */
typedef struct {
    int32_t pos;   /* syllables consumed; pny_cnt means complete */
    float prob;    /* product of the per-frame factors since the path left idle */
    int32_t start; /* log frame of the first syllable; -1 while idle */
    int32_t drop;  /* 1: discarded before sorting */
} kws_tok_t;

extern asr_cb_t kws_cb;
extern asr_kw_t kws_keywords[ASR_KW_MAX];
extern int32_t kws_cnt;
extern int32_t kws_inited;
extern int32_t kws_log_len;
extern pnyp_t kws_log[KWS_LOG_MAX][AM_TOPK];
extern int32_t kws_frame_cnt;
extern int32_t kws_last_hit[ASR_KW_MAX];

/* Index of the text in am_vocab, or -1. */
int32_t pny2idx(const char *pny);
/* Fills *kw from a text of syllables separated by single spaces; 0, or -1 when a piece is
 * empty, unknown, too long, or there are more than KWS_PNY_MAX of them. */
int32_t _parse_kw(const char *text, float gate, asr_kw_t *kw);
void do_auto_similar(void);
/* 1 when the heard syllable h counts as the keyword syllable k. */
int32_t is_same_pny(int32_t k, int32_t h);
/* Row k of the similar table (KWS_SIMILAR_MAX entries), or null when there is no table. */
const uint16_t *kws_similar_row(int32_t k);

/* The similar test against one row: h counts as k when it is k or stands in k's row before the
 * row's first empty entry. */
static inline int32_t kws_row_counts(const uint16_t *row, int32_t k, int32_t h)
{
    if (h == k)
        return 1;
    if (row == NULL)
        return 0;
    for (int32_t j = 0; j < KWS_SIMILAR_MAX && row[j] != KWS_SIMILAR_NONE; j++) {
        if (row[j] == h)
            return 1;
    }
    return 0;
}

/* The similar test turned round, for the per-block search: for a heard syllable h below
 * `rows`, entries off[h] to off[h+1] - 1 of `slot` name every keyword syllable that h counts
 * as, each as keyword * KWS_PNY_MAX + syllable position. Built from the registered keywords
 * and the similar table, again whenever either has changed. */
typedef struct {
    int32_t rows;
    const uint32_t *off;
    const uint16_t *slot;
} kws_match_index_t;

/* The index for the current keywords and table, or null when there is no table. */
const kws_match_index_t *kws_match_index(void);

/* Appends cnt candidate frames to the log, dropping its oldest ones. */
void push_pny(const pnyp_t *frames, int32_t cnt);
/* Searches one keyword over len log frames (AM_TOPK candidates each, oldest first). */
void cal_frame_kw(const pnyp_t *log, int32_t len, const asr_kw_t *kw, float *score,
                  int32_t *start);
float cal_multip(const kws_tok_t *tok, const pnyp_t *frame, const asr_kw_t *kw);
float cal_blankp(const kws_tok_t *tok, const pnyp_t *frame, const asr_kw_t *kw);
float cal_similarp(const kws_tok_t *tok, const pnyp_t *frame, const asr_kw_t *kw);
/* Nonzero when a goes before b: strictly greater prob. */
int32_t tok_sort_func(const kws_tok_t *a, const kws_tok_t *b);

TOVIK_END_C

#endif
