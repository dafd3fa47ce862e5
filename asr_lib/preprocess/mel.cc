#include "asr_lib/preprocess/mel.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "platform/fft/fft_real.h"
#include "asr_lib/preprocess/agc.h"

// The bytes must come out as the reference arithmetic gives them: every product rounded to
// float before it is added. A fused multiply-add skips that rounding and moves values across
// the byte code's truncation boundaries, so contraction is off for this file.
#if defined(__clang__)
#pragma STDC FP_CONTRACT OFF
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#endif

float hamming[MEL_FRAME_LEN];
float mel_filters[MEL_FILTERS_LEN];
float fft_a[1025];
float mel_fbank[MEL_BINS];
int16_t data_agc[MEL_FRAME_LEN];
int32_t agc_flag;
int16_t mel_test_data[MEL_FRAME_LEN];

namespace {

const float kPreEmphasis = 0.97f;
const float kLogOffset = 3.0f;
const float kByteScale = 10.0f;

// Rounds x to the given number of decimals and that decimal to the nearest float. Going
// through the decimal text avoids a second rounding in a double, so every entry is the float
// nearest to the rounded decimal.
float round_decimal(double x, int decimals)
{
    char text[64];
    snprintf(text, sizeof text, "%.*f", decimals, x);
    return strtof(text, nullptr);
}

void build_hamming()
{
    for (int i = 0; i < MEL_FRAME_LEN; i++)
        hamming[i] = round_decimal(0.54 - 0.46 * cos(2.0 * M_PI * i / 511.0), 8);
}

// Corner frequencies: 82 points equally spaced on the mel scale from 0 Hz to 8 kHz.
void mel_corners(double c[82])
{
    const double mel_max = 2595.0 * log10(1.0 + 8000.0 / 700.0);
    for (int j = 0; j < 82; j++)
        c[j] = 700.0 * (pow(10.0, j * mel_max / 81.0 / 2595.0) - 1.0);
    // The ends are exact by definition; computed, the top one can land a hair above 8 kHz and
    // hand bin 256 a weight of almost nothing.
    c[0] = 0.0;
    c[81] = 8000.0;
}

double filter_weight(const double c[82], int m, int k)
{
    double f = 31.25 * k;
    if (c[m] < f && f <= c[m + 1])
        return (f - c[m]) / (c[m + 1] - c[m]);
    if (c[m + 1] < f && f < c[m + 2])
        return (c[m + 2] - f) / (c[m + 2] - c[m + 1]);
    return 0.0;
}

void build_mel_filters()
{
    double c[82];
    mel_corners(c);
    int n = 0;
    for (int m = 0; m < MEL_BINS; m++) {
        int lo = -1, hi = -1;
        for (int k = 0; k < MEL_FFT_BINS; k++) {
            if (filter_weight(c, m, k) != 0.0) {
                if (lo < 0)
                    lo = k;
                hi = k;
            }
        }
        mel_filters[n++] = (float)lo;
        for (int k = lo; k <= hi; k++)
            mel_filters[n++] = round_decimal(filter_weight(c, m, k), 6);
    }
    mel_filters[n++] = 255.0f;
    if (n != MEL_FILTERS_LEN)
        abort(); // the rule no longer gives the table the byte code was trained with
}

void build_test_frame()
{
    for (int i = 0; i < MEL_FRAME_LEN; i++)
        mel_test_data[i] = (int16_t)lrint(8192.0 * sin(2.0 * M_PI * 1000.0 * i / 16000.0));
}

// Built once at load, before anything can ask for a frame.
[[maybe_unused]] const bool l_tables_built =
    (build_hamming(), build_mel_filters(), build_test_frame(), true);

} // namespace

void enable_agc(int32_t on) { agc_flag = on; }

const int16_t *agc_data(const int16_t *frame)
{
    if (!agc_flag)
        return frame;
    memcpy(data_agc, frame, sizeof data_agc);
    // A failure leaves data_agc as the library left it; the frame is analysed anyway, since a
    // missing frame would shift every later one.
    agcProcess(data_agc, 16000, MEL_FRAME_LEN, 2);
    return data_agc;
}

void pre_emphasis(const int16_t *samples, int16_t prev, float coefficient)
{
    fft_a[0] = (float)samples[0] - coefficient * (float)prev;
    for (int i = 1; i < MEL_FRAME_LEN; i++)
        fft_a[2 * i] = (float)samples[i] - coefficient * (float)samples[i - 1];
}

void add_hamming(void)
{
    for (int i = 0; i < MEL_FRAME_LEN; i++) {
        fft_a[2 * i] = fft_a[2 * i] * hamming[i];
        fft_a[2 * i + 1] = 0.0f;
    }
}

void cal_power(void)
{
    for (int k = 0; k < MEL_FFT_BINS; k++) {
        float re = fft_a[2 * k], im = fft_a[2 * k + 1];
        fft_a[2 * k] = re * re + im * im;
    }
}

void cal_mel_fbank(void)
{
    int n = 0;
    for (int m = 0; m < MEL_BINS; m++) {
        int b = (int)mel_filters[n++];
        float e = 0.0f;
        for (int j = 0; mel_filters[n] < 1.0f; j++, n++)
            e = e + fft_a[2 * (b + j)] * mel_filters[n];
        if (e <= 1.0f)
            e = 1.0f;
        float v = logf(e) - kLogOffset;
        if (v <= 0.0f)
            v = 0.0f;
        mel_fbank[m] = v;
    }
}

void mel_compute(const int16_t *frame, uint8_t *out, int16_t prev)
{
    const int16_t *x = agc_data(frame);
    pre_emphasis(x, prev, kPreEmphasis);
    add_hamming();
    fft_real512(fft_a);
    cal_power();
    cal_mel_fbank();
    for (int m = 0; m < MEL_BINS; m++) {
        // Saturate: a loud band (25.6 and up) must read as loud, not wrap round to silence.
        uint32_t code = (uint32_t)(mel_fbank[m] * kByteScale);
        out[m] = code > 255u ? (uint8_t)255 : (uint8_t)code;
    }
}

void mel_test(void)
{
    uint8_t out[MEL_BINS];
    mel_compute(mel_test_data, out, 0);
    (void)out;
}
