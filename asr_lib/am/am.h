/* Acoustic stage: model run on the mel window and the ten best syllables of each frame. */
#ifndef TOVIK_AM_H
#define TOVIK_AM_H

#include <stdint.h>

#include "asr_lib/ts_asr.h"

TOVIK_BEGIN_C

#define AM_VOCAB_MAX 5000

int32_t am_init(const char *model_name, int32_t phone_type);
/* valid_frames candidate frames of the block, or null when the model run failed. */
pnyp_t *am_run(const uint8_t *mel);
void am_deinit(void);

TOVIK_END_C

#endif
