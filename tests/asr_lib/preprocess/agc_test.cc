/*
 * Checks agcProcess, the engine's gain control over a buffer of 16-bit samples, bit for bit
 * against FreshAgc, which drives the WebRTC AGC library directly. FreshAgc cuts a buffer into
 * chunks of at most 160 samples, runs the whole chunks and then one tail chunk that ends at the
 * buffer's end, and uses a new library instance per buffer. Refused input must return -1, print
 * nothing and leave the samples alone, and a failed init must not affect the next call. The last
 * test runs a minute of varied audio through one reused instance, frame by frame, and compares it
 * with fresh instances. lcg and speechlike make repeatable test signals.
 */
#include "asr_lib/preprocess/agc.h"

#include <gtest/gtest.h>
#include <math.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/agc/webrtc_agc.h"
#include "tests/support/test_support.h"

namespace {

using Samples = std::vector<int16_t>;

// Advances the state in place and returns its top 24 bits, so a given seed always gives the same
// sequence.
uint32_t lcg(uint32_t &s)
{
    s = s * 1664525u + 1013904223u;
    return s >> 8;
}

// The gain control the plain way, straight on the library: a new instance per buffer, never
// freed before the end of the test so that no instance inherits another's memory.
class FreshAgc {
public:
    ~FreshAgc()
    {
        for (void *inst : instances_)
            WebRtcAgc_Free(inst);
    }

    Samples run(Samples x, uint32_t fs)
    {
        void *inst = WebRtcAgc_Create();
        instances_.push_back(inst);
        // The comparisons below are exact, so these init and config values must be the ones
        // agcProcess uses.
        EXPECT_EQ(WebRtcAgc_Init(inst, 0, 255, 2, fs), 0);
        WebRtcAgcConfig cfg = {0, 24, 1};
        EXPECT_EQ(WebRtcAgc_set_config(inst, cfg), 0);
        // The chunk is 160 samples at 16 kHz and 80 at 8 kHz. For 512 samples at 16 kHz, whole is
        // 3, the starts are 0, 160 and 320, and the tail chunk starts at 352.
        size_t len = std::min<size_t>(160, fs / 100), whole = x.size() / len;
        std::vector<size_t> starts;
        for (size_t c = 0; c < whole; c++)
            starts.push_back(c * len);
        if (x.size() % len)
            starts.push_back(x.size() - len);
        for (size_t i = 0; i < starts.size(); i++) {
            int16_t out[160];
            const int16_t *in_bands[1] = {x.data() + starts[i]};
            int16_t *out_bands[1] = {out};
            int32_t level = 0;
            uint8_t sat = 0;
            EXPECT_EQ(WebRtcAgc_Process(inst, in_bands, 1, len, out_bands, 0, &level, 0, &sat), 0);
            // Output goes back into x as each chunk is done, so the tail chunk reads samples 352
            // to 479 already processed. Only its last 512 % 160 = 32 samples (keep_from 128,
            // buffer 480 to 511) are copied back.
            size_t keep_from = i < whole ? 0 : len - x.size() % len;
            std::copy(out + keep_from, out + len, x.begin() + starts[i] + keep_from);
        }
        return x;
    }

private:
    std::vector<void *> instances_;
};

Samples speechlike(size_t n, uint32_t seed)
{
    Samples x(n);
    for (size_t i = 0; i < n; i++) {
        // A 3 Hz envelope over tones at 180 and 720 Hz, plus noise in -200..200, peaks near 4700,
        // well inside int16.
        double env = 0.5 + 0.5 * sin(2 * M_PI * 3.0 * i / 16000.0);
        double v = env * (3000 * sin(2 * M_PI * 180.0 * i / 16000.0) +
                          1500 * sin(2 * M_PI * 720.0 * i / 16000.0)) +
                   (double)(lcg(seed) % 401) - 200;
        x[i] = (int16_t)lrint(v);
    }
    return x;
}

TEST(AgcProcess, RefusesWithoutTouchingTheSamples)
{
    struct Case {
        const char *name;
        bool null_buffer;
        uint32_t fs, count;
    } cases[] = {
        {"null buffer", true, 16000, 512},
        {"count 0", false, 16000, 0},
        {"rate below 100 Hz", false, 99, 512},
        {"shorter than one chunk", false, 16000, 100},
        {"shorter than one chunk at 8 kHz", false, 8000, 79},
    };
    // Each case is refused before any processing. At 99 Hz, fs / 100 would make the chunk length
    // zero, and 100 samples at 16 kHz or 79 at 8 kHz is less than one chunk.
    for (const Case &c : cases) {
        Samples x = speechlike(512, 3), before = x;
        tovik_test::StdoutCapture cap;
        EXPECT_EQ(agcProcess(c.null_buffer ? nullptr : x.data(), c.fs, c.count, 2), -1)
            << c.name;
        EXPECT_EQ(cap.text(), "") << c.name;
        EXPECT_EQ(x, before) << c.name;
    }
}

TEST(AgcProcess, InitFailurePrintsAndLeavesTheSamples)
{
    Samples x = speechlike(512, 4), before = x;
    {
        tovik_test::StdoutCapture cap;
        // 9 in place of 2 as the last argument makes the library's init fail.
        EXPECT_EQ(agcProcess(x.data(), 16000, 512, 9), -1);
        EXPECT_EQ(cap.text(), "WebRtcAgc_Init fail\n");
    }
    EXPECT_EQ(x, before);
    // The next call is not spoilt by the failed one.
    FreshAgc fresh;
    EXPECT_EQ(agcProcess(x.data(), 16000, 512, 2), 1);
    EXPECT_EQ(x, fresh.run(before, 16000));
}

TEST(AgcProcess, ProcessesWholeChunksThenTheTailChunk)
{
    struct Case {
        uint32_t fs, count;
    } cases[] = {
        {16000, 160}, {16000, 320}, {16000, 480},
        {16000, 512}, // 0-159, 160-319, 320-479, then 352-511 of which 480-511 are kept
        {16000, 700}, {8000, 200},
    };
    FreshAgc fresh;
    for (const Case &c : cases) {
        Samples x = speechlike(c.count, c.count);
        Samples expect = fresh.run(x, c.fs);
        ASSERT_NE(expect, x) << "the signal is too tame to show the gain";
        tovik_test::StdoutCapture cap;
        EXPECT_EQ(agcProcess(x.data(), c.fs, c.count, 2), 1) << c.count;
        EXPECT_EQ(cap.text(), "");
        EXPECT_EQ(x, expect) << c.fs << " Hz, " << c.count << " samples";
    }
}

// Reusing one instance is only sound if WebRtcAgc_Init wipes everything the output depends on.
// A minute of varied audio, each 512-sample frame against its own never-used instance.
TEST(AgcProcess, ReinitialisedInstanceMatchesFreshOnes)
{
    const size_t frames = 1875;
    Samples signal(frames * 512);
    uint32_t seed = 12345;
    for (size_t f = 0; f < frames; f++) {
        int16_t *p = signal.data() + f * 512;
        // The signal kind changes every 25 frames and cycles through 7 kinds. amp goes 10^(k/6)
        // for k = 0..24, that is 10 up to 10^5, and the clamp cuts it to int16.
        int kind = (int)(f / 25 % 7);
        double amp = 10.0 * pow(10.0, (double)(f % 25) / 6.0); // 10 .. ~100k, clipped below
        for (int i = 0; i < 512; i++) {
            double t = (double)(f * 512 + i) / 16000.0, v = 0;
            switch (kind) {
            case 0: v = 0; break;
            case 1: v = amp * ((double)(lcg(seed) % 2001) / 1000.0 - 1.0); break;
            case 2: v = amp * sin(2 * M_PI * (150 + 40 * (f % 50)) * t); break;
            case 3: v = amp * (sin(2 * M_PI * 5 * t) > 0 ? 1 : -1); break;
            case 4: v = i == 0 ? 32767 : 0; break;
            case 5: v = amp * 0.3; break;
            default: v = amp * sin(2 * M_PI * 220 * t) * sin(2 * M_PI * 4 * t); break;
            }
            p[i] = (int16_t)lrint(std::clamp(v, -32768.0, 32767.0));
        }
    }
    FreshAgc fresh;
    size_t changed = 0;
    for (size_t f = 0; f < frames; f++) {
        Samples frame(signal.begin() + f * 512, signal.begin() + (f + 1) * 512);
        Samples expect = fresh.run(frame, 16000);
        changed += expect != frame;
        ASSERT_EQ(agcProcess(frame.data(), 16000, 512, 2), 1);
        ASSERT_EQ(frame, expect) << "frame " << f;
    }
    // Requiring more than half the frames to change keeps the comparison from passing only on
    // frames the gain leaves untouched.
    EXPECT_GT(changed, frames / 2);
}

} // namespace
