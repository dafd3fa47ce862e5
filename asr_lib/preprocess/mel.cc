#include "asr_lib/preprocess/mel.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "asr_lib/preprocess/agc.h"
#include "platform/fft/fft_real.h"

static_assert((int)FFT_REAL_POINTS == (int)MEL_FRAME_LEN && (int)FFT_REAL_BINS == (int)MEL_FFT_BINS,
              "the FFT's size is the analysis frame's");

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
float fft_a[2 * MEL_FRAME_LEN + 1];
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
        hamming[i] = round_decimal(0.54 - 0.46 * cos(2.0 * M_PI * i / (MEL_FRAME_LEN - 1)), 8);
}

// The filter rule: MEL_BINS triangles over corners equally spaced on the mel scale
// (2595 log10(1 + f / 700)) from 0 Hz to the Nyquist frequency; filter m rises from corner m
// to corner m + 1 and falls to corner m + 2, linearly in Hz.
constexpr int kCorners = MEL_BINS + 2;
constexpr double kNyquistHz = ASR_SAMPLE_RATE / 2.0;
constexpr double kBinHz = (double)ASR_SAMPLE_RATE / MEL_FRAME_LEN;

// Which bins each filter covers decides the packed table's layout, so it is worked out at
// compile time. Bin k lies strictly between corners j and j + 2 exactly when j < pos(k) < j + 2,
// pos(k) = (kCorners - 1) ln(1 + f_k / 700) / ln(1 + nyquist / 700) being its place in units of
// the corner spacing (the log's base and the factor 2595 cancel). The nearest bin sits 0.0016
// from a corner on that scale, so this series' rounding cannot move a bin across one.
constexpr double const_ln(double x)
{
    int e = 0;
    for (; x >= 2.0; x /= 2.0)
        e++;
    for (; x < 1.0; x *= 2.0)
        e--;
    const double z = (x - 1.0) / (x + 1.0), z2 = z * z; // ln x = 2 atanh z, z in [0, 1/3)
    double sum = 0.0, term = z;
    for (int i = 1; i < 60; i += 2, term *= z2)
        sum += term / i;
    return e * 0.693147180559945309417 + 2.0 * sum;
}

struct FilterSpan {
    int first; // first bin with a nonzero weight
    int count; // bins with nonzero weights, consecutive from first
};

constexpr FilterSpan filter_span(int m)
{
    FilterSpan span = {-1, 0};
    const double top = const_ln(1.0 + kNyquistHz / 700.0);
    for (int k = 0; k < MEL_FFT_BINS; k++) {
        const double pos = (kCorners - 1) * const_ln(1.0 + kBinHz * k / 700.0) / top;
        if (m < pos && pos < m + 2) {
            if (span.first < 0)
                span.first = k;
            span.count++;
        }
    }
    return span;
}

struct FilterLayout {
    FilterSpan span[MEL_BINS];
    int packed_len; // first bins, weights and the end mark
};

constexpr FilterLayout filter_layout()
{
    FilterLayout layout = {};
    layout.packed_len = 1;
    for (int m = 0; m < MEL_BINS; m++) {
        layout.span[m] = filter_span(m);
        layout.packed_len += 1 + layout.span[m].count;
    }
    return layout;
}

constexpr FilterLayout kFilterLayout = filter_layout();
static_assert(kFilterLayout.packed_len == MEL_FILTERS_LEN,
              "the filter rule no longer gives the table the byte code was trained with");

constexpr bool every_filter_starts_above_bin_0()
{
    for (int m = 0; m < MEL_BINS; m++)
        if (kFilterLayout.span[m].first < 1 || kFilterLayout.span[m].count < 1)
            return false;
    return true;
}
// A record's first bin is told from the weights by being at least 1.
static_assert(every_filter_starts_above_bin_0(), "a filter covers bin 0 or no bin at all");

// Corner frequencies in Hz.
void mel_corners(double c[kCorners])
{
    const double mel_max = 2595.0 * log10(1.0 + kNyquistHz / 700.0);
    for (int j = 0; j < kCorners; j++)
        c[j] = 700.0 * (pow(10.0, j * mel_max / (kCorners - 1) / 2595.0) - 1.0);
    // The ends are exact by definition; computed, the top one can land a hair above Nyquist and
    // hand the top bin a weight of almost nothing.
    c[0] = 0.0;
    c[kCorners - 1] = kNyquistHz;
}

double filter_weight(const double c[kCorners], int m, int k)
{
    double f = kBinHz * k;
    if (c[m] < f && f <= c[m + 1])
        return (f - c[m]) / (c[m + 1] - c[m]);
    if (c[m + 1] < f && f < c[m + 2])
        return (c[m + 2] - f) / (c[m + 2] - c[m + 1]);
    return 0.0;
}

void build_mel_filters()
{
    double c[kCorners];
    mel_corners(c);
    int n = 0;
    for (int m = 0; m < MEL_BINS; m++) {
        const FilterSpan &span = kFilterLayout.span[m];
        mel_filters[n++] = (float)span.first;
        for (int k = span.first; k < span.first + span.count; k++)
            mel_filters[n++] = round_decimal(filter_weight(c, m, k), 6);
    }
    mel_filters[n] = 255.0f;
}

void build_test_frame()
{
    for (int i = 0; i < MEL_FRAME_LEN; i++)
        mel_test_data[i] = (int16_t)lrint(8192.0 * sin(2.0 * M_PI * 1000.0 * i / ASR_SAMPLE_RATE));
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
    agcProcess(data_agc, ASR_SAMPLE_RATE, MEL_FRAME_LEN, 2);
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
