/* Steps of the digit decoder, exported for programs that classify frames themselves. */
#ifndef TOVIK_DECODER_DIG_H
#define TOVIK_DECODER_DIG_H

#include <stdint.h>

#include "asr_lib/am/am.h"
#include "asr_lib/tovik_c.h"

TOVIK_BEGIN_C

/* Shifts n new frames into the 64-frame class history and rebuilds the text. */
void decode_digit(const pnyp_t *frames, int32_t n, char **text, uint8_t **hist);
/* One class (0..15, 15 blank) per candidate frame. */
void decode_pny2digit(const pnyp_t *frames, int32_t n, uint8_t *classes);
float cal_mono_p(const pnyp_t *cands, uint8_t cnt, const uint16_t *row, uint8_t row_len);
int32_t is_in_mono(int32_t idx, const uint16_t *row, uint8_t len);
int32_t _get_maxf(const float *v, int32_t cnt);

TOVIK_END_C

#endif
