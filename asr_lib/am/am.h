/* Acoustic stage: model run on the mel window and the ten best syllables of each frame. */
#ifndef TOVIK_AM_H
#define TOVIK_AM_H

#include <stdint.h>

#include "tovik_c.h"

TOVIK_BEGIN_C

/* One acoustic candidate: a syllable index into am_vocab and its probability. A candidate
 * frame is AM_TOPK of them in descending probability. */
typedef struct {
    int32_t idx;
    float p;
} pnyp_t;

#define AM_TOPK 10
#define AM_VOCAB_MAX 5000

int32_t am_init(const char *model_name, int32_t phone_type);
/* valid_frames candidate frames of the block, or null when the model run failed. */
pnyp_t *am_run(const uint8_t *mel);
void am_deinit(void);

/* Partial descending sort of a[low..high], moving idx along; only the first k places are
 * guaranteed sorted. The order of equal scores is part of the behaviour. */
void quickSort_int8(int8_t *a, int32_t low, int32_t high, int32_t *idx, int32_t k);
void quickSort_float(float *a, int32_t low, int32_t high, int32_t *idx, int32_t k);
/* nrows rows of cols scores (sorted in place) into nrows candidate frames at dst; -1 when
 * cols is outside [AM_TOPK, AM_VOCAB_MAX]. */
int32_t _post_sort_int8(int8_t *rows, int32_t nrows, int32_t cols, pnyp_t *dst);
int32_t _post_sort_fp(float *rows, int32_t nrows, int32_t cols, pnyp_t *dst);
/* Whole-row softmax of int8 scores into floats. */
void am_softmax_int8(const int8_t *in, float *out, int32_t nrows, int32_t cols);
/* Descending comparators over pnyp_t-shaped records, for qsort. */
int uint8_comp_down(const void *a, const void *b);
int float_comp_down(const void *a, const void *b);

TOVIK_END_C

#endif
