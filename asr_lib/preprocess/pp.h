/* Front end: the sliding sample window and the mel window that the acoustic model reads. */
#ifndef TOVIK_PP_H
#define TOVIK_PP_H

#include <stdint.h>

#include "asr_lib/device/asr_dev.h"
#include "asr_lib/tovik_c.h"

TOVIK_BEGIN_C

/* Makes source current, starts it with name, allocates and clears the windows.
 * 0 on success, the source's nonzero init result, or -1 when a buffer cannot be had. */
int32_t pp_init(asr_dev_t *source, const char *name);
/* One block: model_in_len x 80 mel bytes, or null when the source delivers nothing. */
uint8_t *pp_get(void);
void pp_clear(void);
void pp_deinit(void);
/* count consecutive mel frames, frame i from samples[128 i .. 128 i + 511]. */
void cal_mel_buf(const int16_t *samples, uint8_t *mel, int32_t count);

TOVIK_END_C

#endif
