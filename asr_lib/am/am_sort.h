/* The acoustic stage's selection steps, exported for tools and tests. */
#ifndef TOVIK_AM_SORT_H
#define TOVIK_AM_SORT_H

#include <stdint.h>

#include "asr_lib/am/am.h"
#include "asr_lib/tovik_c.h"

TOVIK_BEGIN_C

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
