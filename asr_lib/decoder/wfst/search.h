/* Token-passing beam search over an SFST graph, with best-path read-out.
 *
 * One search exists at a time: the token sets and statistics are file-scope, the handle holds
 * the beam, the graph, its output-label table and the frame counter. */
#ifndef TOVIK_WFST_SEARCH_H
#define TOVIK_WFST_SEARCH_H

#include <stdint.h>

#include "asr_lib/decoder/wfst/dict.h"
#include "asr_lib/decoder/wfst/producer.h"
#include "asr_lib/decoder/wfst/sfst.h"
#include "asr_lib/tovik_c.h"

TOVIK_BEGIN_C

#define DECODE_RESULT_MAX 256

typedef struct {
    float beam;
    const uint8_t *sfst;
    const uint32_t *olab;
    uint32_t num_frames_decoded_;
} decoder_t;

/* The best path, oldest arc first. Labels 0 and 0xFFFFFFFF are left out of the two label
 * lists; arc_idx keeps every arc. A path longer than DECODE_RESULT_MAX keeps its newest arcs. */
typedef struct {
    uint32_t arc_idx[DECODE_RESULT_MAX];
    uint32_t arc_idx_cnt;
    uint32_t ilabel[DECODE_RESULT_MAX];
    uint32_t ilabel_cnt;
    uint32_t olabel[DECODE_RESULT_MAX];
    uint32_t olabel_cnt;
} decode_result_t;

/* A new handle, or null. Call decoder_Clear before the first step. */
TOVIK_API decoder_t *decoder_Init(const uint8_t *sfst, const uint32_t *olab, float beam);
TOVIK_API void decoder_Deinit(decoder_t *d);
/* Restart at state 0. */
TOVIK_API void decoder_Clear(decoder_t *d);
/* One step over every ready frame: 0 while a hypothesis survives, 1 when none does. */
TOVIK_API int32_t decoder_Decoding(decoder_t *d, producer_t *producer);
/* Restart, then one step: 1 while a hypothesis survives, 0 when none does. */
TOVIK_API int32_t decoder_Decode(decoder_t *d, producer_t *producer);

TOVIK_API int32_t decoder_ReachedFinal(decoder_t *d);
/* 0, or -1 without a token (result untouched) or when an arc cannot be read. */
TOVIK_API int32_t decoder_GetBestPath(decoder_t *d, decode_result_t *result);
TOVIK_API void decoder_PrintArcs(const uint32_t *values, int32_t n);
TOVIK_API void decoder_PrintSymbols(const uint32_t *values, int32_t n, const dict_t *dict);

TOVIK_END_C

#endif
