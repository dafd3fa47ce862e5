/* Acoustic stage: model run on the mel window and the ten best syllables of each frame. */
#ifndef TOVIK_AM_H
#define TOVIK_AM_H

#include <stdint.h>

#include "asr_lib/tovik_c.h"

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

TOVIK_END_C

#endif
