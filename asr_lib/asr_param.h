/* Engine parameter record, block geometry, debug mask and the timing line.
 *
 * Audio is 16 kHz mono int16 (ASR_SAMPLE_RATE). One mel frame is computed per 128-sample hop
 * (ASR_MEL_HOP) from a 512-sample analysis frame (ASR_MEL_WINDOW); the acoustic model emits
 * one output frame per 8 mel frames (ASR_MEL_PER_OUT: 1,024 samples, 64 ms). `cal_asr_param`
 * derives everything else from the caller's model record. */
#ifndef TOVIK_ASR_PARAM_H
#define TOVIK_ASR_PARAM_H

#include <stdint.h>
#include <time.h>

#include "asr_lib/ts_asr.h"

TOVIK_BEGIN_C

/* The engine's parameter record. Note that phone_type is second here, fifth in asr_args_t. */
typedef struct {
    const char *model_name;
    int32_t phone_type;
    int32_t model_in_len;
    int32_t strip_l;
    int32_t strip_r;
    int32_t agc;
    int32_t vocab_cnt;    /* -1 until the acoustic stage chooses the vocabulary */
    int32_t out_frames;   /* model_in_len / 8 */
    int32_t valid_frames; /* out_frames - strip_l - strip_r */
    int32_t win_samples;  /* (model_in_len + 3) * 128 */
    int32_t hop_samples;  /* valid_frames * 1024 */
    int32_t keep_samples; /* (strip_l + strip_r) * 1024 + 384 */
} asr_param_t;

TOVIK_API extern asr_param_t asrp;

/* Derives asrp from the caller's record: int32 results of truncating division, computed
 * without overflow (a geometry out of range keeps the low 32 bits, which asr_geometry_error
 * then refuses). */
void cal_asr_param(const asr_args_t *args);

/* Why the geometry in *p cannot work, or NULL when it can: at least 8 mel frames, a sample
 * window that int32 can count, no negative strip, at least one valid frame, and derived
 * fields that follow from the caller's three values. Checked in 64-bit arithmetic. */
const char *asr_geometry_error(const asr_param_t *p);

/* Whole microseconds from t0 to a later t1 (32-bit arithmetic; wraps after ~4,294 s). */
TOVIK_API uint32_t utils_cal_dt_us(struct timespec t0, struct timespec t1);

/* The one timing line of the system: prints "%s use %.3f ms\n" with the time since *t0, then
 * restarts *t0 so that the next measured step begins after the print. */
void utils_time_line(const char *label, struct timespec *t0);

/* CLOCK_MONOTONIC now. */
struct timespec utils_now(void);

TOVIK_END_C

#endif
