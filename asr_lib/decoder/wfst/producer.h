/* Frame producers: the search's only source of acoustic scores.
 *
 * The acoustic-model producer turns each block's candidate frames into rows of
 * log-likelihoods over the graph's input labels: confident blanks vanish, non-blank frames are
 * merged in pairs, and each remaining frame becomes a row of `bg` with ln(p) x scale at the
 * labels of its candidates. The matrix producer serves a fixed matrix read from a file. */
#ifndef TOVIK_WFST_PRODUCER_H
#define TOVIK_WFST_PRODUCER_H

#include <stdbool.h>
#include <stdint.h>

#include "asr_lib/am/am.h"
#include "asr_lib/tovik_c.h"

TOVIK_BEGIN_C

#define LM_TBL_MAX 5000
#define PRODUCER_TOPK_MAX 20
#define LM_NO_LABEL 1

typedef struct producer_s producer_t;
struct producer_s {
    float (*LogLikelihood)(producer_t *p, int32_t frame, int32_t index);
    bool (*IsLastFrame)(producer_t *p, int32_t frame);
    int32_t (*NumFramesReady)(producer_t *p);
    int32_t (*NumIndices)(producer_t *p);
    void *data;
};

typedef struct {
    float *prob_buf;      /* max_frames rows of num_indices cells */
    int32_t am_vocab_cnt; /* its last index is the blank class */
    int32_t topk;
    int32_t num_indices;
    int32_t frames_ready;
    int32_t max_frames;
    float bg;
    float scale;
} producer_am_data_t;

typedef struct {
    float *prob_buf; /* num_frames rows of num_indices values */
    int32_t num_indices;
    int32_t num_frames;
} producer_mat_data_t;

/* Syllable-to-graph-label map, filled by the large-vocabulary adapter at each start:
 * am2lm[v] is the graph input label of syllable v (LM_NO_LABEL when the phone table lacks it),
 * lm_tbl[i] the phone table's text of input label i, lm_tbl_cnt their number. */
TOVIK_API extern uint16_t am2lm[LM_TBL_MAX];
TOVIK_API extern const char *lm_tbl[LM_TBL_MAX];
TOVIK_API extern uint32_t lm_tbl_cnt;

TOVIK_API int32_t producer_am_init(producer_t *p, int32_t am_vocab_cnt, int32_t topk,
                                   int32_t num_indices, float bg, float scale,
                                   int32_t max_frames);
/* -1 refused (too many frames); 0 rows made ready, or an empty push that is not reported;
 * 1 the second empty push in a row; 2 the fourth. */
TOVIK_API int32_t producer_am_push(producer_t *p, const pnyp_t *frames, int32_t n);
TOVIK_API void producer_am_deinit(producer_t *p);

/* The log-likelihoods of ready frame `frame` as one row indexed by input label, for the
 * producers above, which keep their rows in one array; null for any other producer, which is
 * asked through LogLikelihood. Lets the search read a frame's scores without a call per arc. */
const float *producer_row(producer_t *p, int32_t frame);

TOVIK_API int32_t producer_mat_init(producer_t *p, const char *path, int32_t num_indices,
                                    int32_t num_frames);
TOVIK_API void producer_mat_deinit(producer_t *p);

TOVIK_END_C

#endif
