/* SFST graph: a weighted transducer kept in its packed file form and read in place.
 *
 * File: 24-byte header ("SFST", state_cnt, arc_cnt, state_oft, arc_oft, version 1), a table of
 * state_cnt u32 byte offsets (state s's first arc), and arc_cnt packed 6-byte arcs grouped by
 * source state. A packed arc is a 48-bit little-endian number: next state in bits 0-27, input
 * label in bits 28-39 (0 epsilon, 4095 final marker), weight byte in bits 40-47 (cost / 32).
 * A state is final when the last arc of its range is a self-loop with label 4095; that arc's
 * weight is the final cost. Output labels live in a separate file, one u32 per arc. */
#ifndef TOVIK_WFST_SFST_H
#define TOVIK_WFST_SFST_H

#include <stdint.h>

#include "asr_lib/tovik_c.h"

TOVIK_BEGIN_C

#define SFST_HEAD_SIZE 24
#define SFST_ARC_SIZE 6
#define SFST_FINAL_LABEL 0xFFFu
#define SFST_NOT_FINAL 1000000.0f
#define SFST_NO_OLABEL 0xFFFFFFFFu
#define SFST_START_ARC_IDX 0xFFFFFFFFu

typedef struct {
    const uint8_t *data; /* the packed arc inside the image (start arc: sfst_first_arc_data) */
    uint32_t nextstate;
    uint32_t ilabel;
    uint32_t olabel;     /* SFST_NO_OLABEL where the label table was not read */
    float weight;
} sfst_arc_t;

typedef struct {
    uint32_t state;
    const uint8_t *begin;
    const uint8_t *end;
    const uint8_t *cur;
} sfst_iter_t;

/* The arc through which the search's start token enters state 0. Its data pointer lies outside
 * every image, so it never equals a real arc's position. */
TOVIK_API extern uint8_t sfst_first_arc_data[5];
TOVIK_API extern sfst_arc_t sfst_first_arc;

/* Loads the graph (read whole when is_mmap is 0, else mapped) and maps the label table.
 * 0 on success; -1 after a message, holding nothing. */
TOVIK_API int32_t sfst_open(const char *sfst_name, const char *sym_name, uint32_t is_mmap,
                            uint8_t **image, uint32_t **olabels, int32_t *image_len,
                            int32_t *olabels_len);
TOVIK_API void sfst_close(uint32_t is_mmap, uint8_t *image, uint32_t *olabels, int32_t image_len,
                          int32_t olabels_len);

TOVIK_API int32_t sfst_get_state_cnt(const uint8_t *image);
TOVIK_API int32_t sfst_get_arc_cnt(const uint8_t *image);
TOVIK_API int32_t sfst_iter_state_init(const uint8_t *image, uint32_t state, sfst_iter_t *iter);
TOVIK_API int32_t sfst_iter_state(sfst_iter_t *iter, sfst_arc_t *arc);
TOVIK_API int32_t sfst_get_arc_idx(const uint8_t *image, const uint8_t *p);
TOVIK_API int32_t sfst_get_arc(const uint8_t *image, const uint32_t *olabels, uint32_t idx,
                               sfst_arc_t *arc);
TOVIK_API float sfst_get_finalcost(const uint8_t *image, uint32_t state);
TOVIK_API int32_t sfst_print_state(const uint8_t *image);
TOVIK_API int32_t sfst_print_state_arc(const uint8_t *image, const uint32_t *olabels,
                                       uint32_t state);

/* The image's little-endian words, read byte by byte (any alignment); compilers make them
 * single loads on little-endian targets. */
static inline uint32_t sfst_rd32(const uint8_t *p)
{
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

/* The cost of each weight byte, b / 32: a table read is cheaper per arc than a conversion. */
extern const float sfst_weight_tbl[256];

/* Bytes b0..b3 hold the next state and the label's low 4 bits, b4 the label's high 8 bits, b5
 * the weight: each field read by the load that needs fewest operations after it, since the
 * search does this per arc. */
static inline void _parse_arc(const uint8_t *p, uint32_t *nextstate, uint32_t *ilabel,
                              float *weight)
{
    *nextstate = sfst_rd32(p) & 0x0FFFFFFFu;
    *ilabel = ((uint32_t)p[3] | (uint32_t)p[4] << 8) >> 4;
    *weight = sfst_weight_tbl[p[5]];
}

/* The packed arcs of state s, [*begin, *end): two reads of the state table. s must be below
 * state_cnt. Inline so that the search's loops over states and arcs make no call. */
static inline void sfst_state_arcs(const uint8_t *image, uint32_t s, const uint8_t **begin,
                                    const uint8_t **end)
{
    const uint32_t state_cnt = sfst_rd32(image + 4);
    const uint8_t *tbl = image + sfst_rd32(image + 12);
    *begin = image + sfst_rd32(tbl + 4u * s);
    if (s + 1 < state_cnt)
        *end = image + sfst_rd32(tbl + 4u * (s + 1));
    else
        *end = image + sfst_rd32(image + 16) + (uint64_t)SFST_ARC_SIZE * sfst_rd32(image + 8);
}

TOVIK_END_C

#endif
