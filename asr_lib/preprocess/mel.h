/* One log-mel frame: 512 int16 samples (32 ms at 16 kHz) become 80 bytes, tenths of
 * ln(mel energy) - 3. Optional per-frame gain control, pre-emphasis, symmetric Hamming window,
 * power spectrum of bins 0 .. 256, 80 triangular mel filters, log with two floors, byte code.
 *
 * Every step is single-precision arithmetic in a fixed order, because the acoustic model was
 * trained on exactly these bytes. The work buffers are globals, so nothing here is
 * re-entrant. */
#ifndef TOVIK_MEL_H
#define TOVIK_MEL_H

#include <stdint.h>

#include "asr_lib/ts_asr.h"

TOVIK_BEGIN_C

enum {
    MEL_FRAME_LEN = ASR_MEL_WINDOW,
    MEL_BINS = ASR_MEL_BINS,
    MEL_FFT_BINS = MEL_FRAME_LEN / 2 + 1,
    /* 80 first bins, 502 weights, the end mark; mel.cc derives it from the filter rule at
     * compile time and refuses to build if the two differ */
    MEL_FILTERS_LEN = 583
};

/* 0.54 - 0.46 cos(2 pi i / 511), each rounded to 8 decimals, then to float. */
extern float hamming[MEL_FRAME_LEN];
/* The 80 filters packed: each record is its first bin (a whole number >= 1) followed by the
 * weights (< 1) of consecutive bins from there; a value >= 1 starts the next record, and 255.0
 * ends the table. Weights are the triangular rule's values rounded to 6 decimals. */
extern float mel_filters[MEL_FILTERS_LEN];

/* Point i of the frame at [2 i] (real) and [2 i + 1] (imaginary); after cal_power, [2 k] holds
 * the power of bin k. */
extern float fft_a[2 * MEL_FRAME_LEN + 1];
/* ln-domain values (after both floors) of the last frame. */
extern float mel_fbank[MEL_BINS];
/* The gain-controlled copy of the current frame. */
extern int16_t data_agc[MEL_FRAME_LEN];
/* Nonzero: every frame is gain-controlled on its own before analysis. */
extern int32_t agc_flag;
/* A fixed frame for mel_test: a 1 kHz tone at a quarter of full scale. */
extern int16_t mel_test_data[MEL_FRAME_LEN];

/* frame: 512 samples, never changed; out: 80 bytes; prev: the sample before the frame in the
 * caller's signal, which only the first pre-emphasised value sees. */
void mel_compute(const int16_t *frame, uint8_t *out, int16_t prev);

/* The steps of mel_compute, each over the globals above. */
const int16_t *agc_data(const int16_t *frame);
void pre_emphasis(const int16_t *samples, int16_t prev, float coefficient);
void add_hamming(void);
void cal_power(void);
void cal_mel_fbank(void);

void enable_agc(int32_t on);
void mel_test(void);

TOVIK_END_C

#endif
