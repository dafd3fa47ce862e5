#include "platform/fft/fft_real.h"

#include <gtest/gtest.h>
#include <math.h>

#include <vector>

namespace {

TEST(FftReal512, GivesTheNonNegativeHalfOfTheSpectrumInPlace)
{
    std::vector<float> a(1025, -7.0f);
    std::vector<double> x(512);
    uint32_t seed = 42;
    for (int i = 0; i < 512; i++) {
        seed = seed * 1664525u + 1013904223u;
        x[i] = (double)(int)((seed >> 8) % 20001) - 10000.0 + 3000.0 * sin(0.3 * i);
        a[2 * i] = (float)x[i];
        a[2 * i + 1] = 12345.0f; // must be ignored: the frame is real
    }
    fft_real512(a.data());

    double peak = 0;
    std::vector<double> re(257), im(257);
    for (int k = 0; k < 257; k++) {
        for (int j = 0; j < 512; j++) {
            double ang = 2 * M_PI * (double)((j * k) % 512) / 512.0;
            re[k] += x[j] * cos(ang);
            im[k] -= x[j] * sin(ang);
        }
        peak = std::max(peak, hypot(re[k], im[k]));
    }
    for (int k = 0; k < 257; k++) {
        // Single precision over 512 points: errors stay near 1e-6 of the largest bin.
        EXPECT_NEAR(a[2 * k], re[k], 2e-6 * peak) << k;
        EXPECT_NEAR(a[2 * k + 1], im[k], 2e-6 * peak) << k;
    }
    // Beyond bin 256 the buffer still holds the frame's own values.
    for (int i = 514; i < 1024; i++)
        ASSERT_EQ(a[i], (i % 2) ? 12345.0f : (float)x[i / 2]) << i;
    EXPECT_EQ(a[1024], -7.0f);
}

} // namespace
