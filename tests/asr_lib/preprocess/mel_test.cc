/*
 * Checks the log-mel front end. mel_compute turns a 512-sample frame, together with the sample
 * before it, into 80 bytes: pre_emphasis fills fft_a, cal_mel_fbank applies the packed mel_filters
 * to give the float mel_fbank, and each band becomes ln minus 3, floored at 0, times ten,
 * truncated and capped at 255. The results are compared with a double-precision reference and
 * probed for the energy floor, saturation, the hamming table and the filter packing. enable_agc is
 * global state; when it is on, agc_data levels a copy in data_agc instead of the caller's frame.
 */
#include "asr_lib/preprocess/mel.h"

#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "asr_lib/preprocess/agc.h"
#include "tests/support/test_support.h"

// Expected float values below are computed the way the engine must compute them: each product
// rounded before the sum, which a fused multiply-add would skip.
#if defined(__clang__)
#pragma STDC FP_CONTRACT OFF
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#endif

namespace {

using Frame = std::array<int16_t, 512>;
using Bytes = std::array<uint8_t, 80>;

uint32_t lcg(uint32_t &s)
{
    s = s * 1664525u + 1013904223u;
    return s >> 8;
}

// Uniform integers in -amplitude..amplitude, which is 2 * amplitude + 1 values.
Frame noise(uint32_t seed, int amplitude)
{
    Frame f;
    for (auto &x : f)
        x = (int16_t)((int)(lcg(seed) % (2u * amplitude + 1)) - amplitude);
    return f;
}

Frame tones(const std::vector<std::pair<double, double>> &freq_amp, double phase = 0.0)
{
    Frame f;
    for (int i = 0; i < 512; i++) {
        double s = 0;
        for (auto [hz, amp] : freq_amp)
            s += amp * sin(2 * M_PI * hz * i / 16000.0 + phase);
        f[i] = (int16_t)lrint(std::clamp(s, -32768.0, 32767.0));
    }
    return f;
}

// The instantaneous frequency is 200 + 180000 t Hz, which sweeps from 200 Hz to about 5960 Hz over
// the frame's 32 ms.
Frame chirp()
{
    Frame f;
    for (int i = 0; i < 512; i++) {
        double t = i / 16000.0;
        f[i] = (int16_t)lrint(9000.0 * sin(2 * M_PI * (200.0 * t + 0.5 * 180000.0 * t * t)));
    }
    return f;
}

Bytes compute(const Frame &f, int16_t prev)
{
    Bytes out;
    mel_compute(f.data(), out.data(), prev);
    return out;
}

// The same pipeline written plainly in double precision, with its own DFT and its own filters
// straight from the triangular rule (unrounded weights).
std::array<double, 80> reference_logmel(const Frame &x, int16_t prev)
{
    double y[512];
    for (int i = 0; i < 512; i++) {
        double before = i == 0 ? prev : x[i - 1];
        // The Hamming window divides by 511, so it is symmetric: both ends are 0.08, as
        // HammingTableEntries checks.
        y[i] = (x[i] - 0.97 * before) * (0.54 - 0.46 * cos(2 * M_PI * i / 511.0));
    }
    double power[257];
    for (int k = 0; k < 257; k++) {
        double re = 0, im = 0;
        for (int j = 0; j < 512; j++) {
            // Reducing j*k mod 512 keeps the angle inside one turn, so cos and sin stay accurate
            // for large products.
            double a = 2 * M_PI * (double)((j * k) % 512) / 512.0;
            re += y[j] * cos(a);
            im -= y[j] * sin(a);
        }
        power[k] = re * re + im * im;
    }
    double c[82];
    // 82 points evenly spaced in mel from 0 to 8000 Hz (Nyquist at 16 kHz) give 80 triangles,
    // where filter m spans c[m] to c[m+2]. Bin k lies at 31.25 k Hz, that is 16000 / 512.
    double mel_max = 2595.0 * log10(1.0 + 8000.0 / 700.0);
    for (int j = 0; j < 82; j++)
        c[j] = 700.0 * (pow(10.0, j * mel_max / 81.0 / 2595.0) - 1.0);
    std::array<double, 80> v;
    for (int m = 0; m < 80; m++) {
        double e = 0;
        for (int k = 0; k < 257; k++) {
            double f = 31.25 * k, w = 0;
            if (f > c[m] && f <= c[m + 1])
                w = (f - c[m]) / (c[m + 1] - c[m]);
            else if (f > c[m + 1] && f < c[m + 2])
                w = (c[m + 2] - f) / (c[m + 2] - c[m + 1]);
            e += power[k] * w;
        }
        // Energies up to 1 give a log of 0. Because of the minus 3 and the floor at 0, anything up
        // to e^3 ≈ 20.09 gives 0.
        v[m] = std::max(0.0, log(std::max(e, 1.0)) - 3.0);
    }
    return v;
}

class MelTest : public ::testing::Test {
protected:
    // The gain setting persists between tests, so each test starts with it off.
    void SetUp() override { enable_agc(0); }
};

TEST_F(MelTest, AgreesWithDoublePrecisionReference)
{
    struct Case {
        const char *name;
        Frame frame;
        int16_t prev;
    };
    const Case cases[] = {
        {"noise", noise(7, 3000), -1200},
        {"quiet noise", noise(11, 6), 3},
        {"two tones", tones({{440.0, 6000.0}, {2500.0, 2000.0}}), 0},
        {"chirp", chirp(), 5000},
        {"near full scale", noise(3, 30000), 32767},
    };
    for (const Case &c : cases) {
        Bytes out = compute(c.frame, c.prev);
        std::array<double, 80> ref = reference_logmel(c.frame, c.prev);
        for (int m = 0; m < 80; m++) {
            ASSERT_NEAR(mel_fbank[m], ref[m], 2e-4) << c.name << " band " << m;
            // For example, a reference value of 4.99995 gives tenths 49.9995, and a byte of either
            // 49 or 50 is accepted.
            double tenths = std::min(ref[m] * 10.0, 255.0);
            double expect = floor(tenths);
            // A float pipeline may land on either side of a truncation boundary that the exact
            // value sits right next to.
            if (fabs(tenths - lrint(tenths)) < 1e-3 && tenths < 255.0)
                EXPECT_NEAR(out[m], tenths, 1.0) << c.name << " band " << m;
            else
                EXPECT_EQ(out[m], expect) << c.name << " band " << m;
        }
    }
}

TEST_F(MelTest, ZeroFrameBytesDependOnPrevOnly)
{
    Frame zeros{};
    Bytes silent = compute(zeros, 0);
    for (int m = 0; m < 80; m++)
        EXPECT_EQ(silent[m], 0) << m;

    // A lone pre-emphasised impulse at sample 0: a flat, fairly weak spectrum.
    Bytes impulse = compute(zeros, 10000);
    // With prev 10000, the first value is -9700, and the window's 0.08 makes it -776. Its power,
    // about 6.0e5, lands in every bin, so a band depends only on its weight sum: 0.6 gives
    // ln(3.6e5) - 3 ≈ 9.8, which is 97.
    for (int m = 0; m < 80; m++) {
        EXPECT_GE(impulse[m], 97) << m;
        EXPECT_LE(impulse[m], 124) << m;
    }
}

TEST_F(MelTest, PrevEntersOnlyTheFirstPreEmphasisedValue)
{
    Frame x = noise(5, 2000);
    pre_emphasis(x.data(), 0, 0.97f);
    std::vector<float> a0(fft_a, fft_a + 1024);
    pre_emphasis(x.data(), -4321, 0.97f);
    // pre_emphasis writes sample i to fft_a[2*i], unwindowed, and only the first value involves
    // prev.
    EXPECT_EQ(fft_a[0], (float)x[0] - 0.97f * -4321.0f);
    EXPECT_NE(fft_a[0], a0[0]);
    for (int i = 1; i < 512; i++) {
        ASSERT_EQ(fft_a[2 * i], a0[2 * i]) << i;
        ASSERT_EQ(fft_a[2 * i], (float)x[i] - 0.97f * (float)x[i - 1]) << i;
    }
}

TEST_F(MelTest, EnergyFloorsGiveZeroUpToECubed)
{
    // Power in bin 1 only: filter 0 sees exactly P times its one weight.
    const float w0 = mel_filters[1];
    struct Case {
        float energy;
        bool zero;
    } cases[] = {{0.0f, true},  {0.5f, true},   {1.0f, true},  {7.0f, true},
                 {20.0f, true}, {20.08f, true}, {20.2f, false}, {148.5f, false}};
    for (const Case &c : cases) {
        memset(fft_a, 0, sizeof fft_a);
        // cal_mel_fbank reads bin 1 from fft_a[2], and e is recomputed as the engine multiplies it
        // so that the equality is exact. For 20.2, ln(20.2) - 3 ≈ 0.006, which is positive, and
        // for 20.08 the value is below e^3.
        fft_a[2] = c.energy / w0;
        cal_mel_fbank();
        float e = fft_a[2] * w0;
        if (c.zero)
            EXPECT_EQ(mel_fbank[0], 0.0f) << c.energy;
        else
            EXPECT_EQ(mel_fbank[0], logf(e) - 3.0f) << c.energy;
        // Filter 1 also starts at bin 1, so band 1 gets energy too and is left out.
        for (int m = 2; m < 80; m++)
            ASSERT_EQ(mel_fbank[m], 0.0f) << m;
    }
}

TEST_F(MelTest, LoudBandSaturatesInsteadOfWrapping)
{
    Frame tone = tones({{3000.0, 32767.0}});
    Bytes out = compute(tone, 0);
    int loud = (int)(std::max_element(mel_fbank, mel_fbank + 80) - mel_fbank);
    // 25.6 times ten is 256, which would wrap to 0 in a byte.
    ASSERT_GE(mel_fbank[loud], 25.6f) << "the tone no longer reaches the wrap point";
    EXPECT_EQ(out[loud], 255);
    for (int m = 0; m < 80; m++) {
        uint32_t code = (uint32_t)(mel_fbank[m] * 10.0f);
        EXPECT_EQ(out[m], std::min(code, 255u)) << m;
    }
}

TEST_F(MelTest, HammingTableEntries)
{
    struct Case {
        int i;
        float value;
    } cases[] = {{0, 0.08f},          {1, 0.08003477f},   {100, 0.38607124f}, {255, 0.99999131f},
                 {256, 0.99999131f}, {400, 0.44592874f}, {510, 0.08003477f}, {511, 0.08f}};
    // The peak falls between samples 255 and 256, which hold equal values.
    for (const Case &c : cases)
        EXPECT_EQ(hamming[c.i], c.value) << c.i;
    EXPECT_EQ(hamming[255], 0.9999913f);
    EXPECT_EQ(*std::max_element(hamming, hamming + 512), hamming[255]);
}

TEST_F(MelTest, PackedFiltersReadByTheirRule)
{
    std::vector<int> first;
    std::vector<std::vector<float>> weights;
    int n = 0;
    // The packing is the first bin as a whole number of at least 1, then that filter's weights,
    // each in (0, 1), with 255 ending the array as its last element.
    while (mel_filters[n] != 255.0f) {
        ASSERT_GE(mel_filters[n], 1.0f);
        ASSERT_EQ(mel_filters[n], floorf(mel_filters[n]));
        first.push_back((int)mel_filters[n++]);
        weights.emplace_back();
        while (mel_filters[n] < 1.0f) {
            ASSERT_GT(mel_filters[n], 0.0f) << n;
            weights.back().push_back(mel_filters[n++]);
        }
        ASSERT_LT(n, MEL_FILTERS_LEN);
    }
    EXPECT_EQ(n, MEL_FILTERS_LEN - 1);
    ASSERT_EQ(first.size(), 80u);
    size_t total = 0;
    for (auto &w : weights) {
        EXPECT_GE(w.size(), 1u);
        EXPECT_LE(w.size(), 16u);
        total += w.size();
    }
    EXPECT_EQ(total, 502u);
    EXPECT_EQ(std::vector<int>(first.begin(), first.begin() + 9),
              (std::vector<int>{1, 1, 2, 3, 3, 4, 5, 6, 7}));
    EXPECT_EQ(std::vector<int>(first.end() - 3, first.end()), (std::vector<int>{224, 232, 240}));

    struct Row {
        int filter, first;
        std::vector<float> w;
    };
    // Neighbouring filters split a shared bin: 0.599899 + 0.400101 = 1 at bin 1, and 0.254003 +
    // 0.745997 = 1 at bin 2.
    const Row rows[] = {
        {0, 1, {0.599899f}},
        {1, 1, {0.400101f, 0.254003f}},
        {2, 2, {0.745997f}},
        {3, 3, {0.960613f}},
        {4, 3, {0.039387f, 0.721963f}},
        {40, 56, {0.264374f, 0.671387f, 0.924001f, 0.529456f, 0.134910f}},
    };
    for (const Row &r : rows) {
        EXPECT_EQ(first[r.filter], r.first) << r.filter;
        EXPECT_EQ(weights[r.filter], r.w) << r.filter;
    }
    ASSERT_EQ(weights[79].size(), 16u);
    EXPECT_EQ(weights[79].front(), 0.096136f);
    EXPECT_EQ(weights[79].back(), 0.117261f);
}

TEST_F(MelTest, AgcOffAnalysesTheFrameItself)
{
    Frame x = noise(9, 40);
    EXPECT_EQ(agc_data(x.data()), x.data());
}

TEST_F(MelTest, AgcOnLevelsACopyAndLeavesTheFrame)
{
    Frame quiet = noise(21, 40);
    Frame keep = quiet;
    Bytes plain = compute(quiet, 0);

    enable_agc(1);
    Frame levelled = quiet;
    // The direct call on a copy gives the levelled samples that data_agc must hold.
    ASSERT_EQ(agcProcess(levelled.data(), 16000, 512, 2), 1);
    EXPECT_EQ(agc_data(quiet.data()), data_agc);
    EXPECT_EQ(0, memcmp(data_agc, levelled.data(), sizeof data_agc));

    Bytes gained = compute(quiet, 0);
    EXPECT_EQ(quiet, keep);
    EXPECT_NE(gained, plain) << "the gain control left a quiet frame alone";
    // Any nonzero value switches it on.
    enable_agc(-3);
    EXPECT_EQ(compute(quiet, 0), gained);
}

TEST_F(MelTest, AgcOnEqualFramesGiveEqualBytesWhateverCameBefore)
{
    enable_agc(1);
    Frame a = chirp();
    Bytes first = compute(a, 17);
    compute(noise(1, 30000), 0);
    compute(Frame{}, 0);
    compute(tones({{300.0, 32767.0}}), -32768);
    // The loud, silent and full-scale frames in between must leave no trace on the bytes.
    EXPECT_EQ(compute(a, 17), first);
}

TEST_F(MelTest, TestEntryRunsQuietly)
{
    tovik_test::StdoutCapture cap;
    mel_test();
    EXPECT_EQ(cap.text(), "");
    // It did analyse the tone: its band carries energy.
    EXPECT_GT(*std::max_element(mel_fbank, mel_fbank + 80), 10.0f);
}

} // namespace
