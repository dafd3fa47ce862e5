/* The driver of the legacy webrtc gain control: levels a sample buffer in place, 10 ms at a
 * time, with an instance that starts afresh on every call, so no gain state carries from one
 * buffer to the next. */
#ifndef TOVIK_AGC_H
#define TOVIK_AGC_H

#include <stdint.h>

#include "asr_lib/tovik_c.h"

TOVIK_BEGIN_C

/* Settings, truncated into the library's configuration on every call. */
extern float agc_target_level; /* dBFS */
extern float agc_gain;         /* compression gain, dB */
extern float agc_limiter;      /* nonzero: limiter on */

/* 1 when all count samples were processed, -1 on any failure. mode is the library's AGC mode
 * (the engine passes 2, adaptive digital). */
int32_t agcProcess(int16_t *samples, uint32_t sample_rate, uint32_t count, int16_t mode);

TOVIK_END_C

#endif
