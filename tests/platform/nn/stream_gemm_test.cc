// The streaming product kernel against a plain loop, in each blocking it is built for (the
// narrower ones are what other processors run): row counts that leave a partial block of
// rows, column counts below, at and past a tile with a partial last tile, strided columns,
// both output layouts (rows apart, as a convolution's channel planes, or columns apart, as
// an InnerProduct's rows) with gaps that must stay untouched, and no bias.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "platform/nn/stream_gemm.h"
#include "tests/platform/nn/layer_fixture.h"

namespace {

using nn_fixture::values;
using tnn::StreamGemm;

TEST(StreamGemm, MatchesPlainLoopInEveryBlocking)
{
    struct Case {
        int rows, depth, n;
        size_t ldx_gap;
        bool channel_planes, bias;
    } cases[] = {
        {1, 1, 1, 0, true, true},      {5, 7, 3, 2, false, true},    {16, 33, 24, 0, true, false},
        {37, 300, 25, 5, false, true}, {50, 64, 53, 0, true, true},  {8, 19, 12, 1, false, false},
        {17, 5, 13, 0, false, true},   {3, 640, 49, 3, true, true},
    };
    const float kGapValue = 1234.5f;
    for (int lanes : {4, 8, 16}) {
        for (const Case &c : cases) {
            const std::vector<float> w = values((size_t)c.rows * c.depth, 21);
            const std::vector<float> bias = values(c.rows, 22);
            const size_t ldx = c.n + c.ldx_gap;
            const std::vector<float> x = values(c.depth * ldx, 23);
            // One unused value between consecutive rows or columns of the output.
            const size_t row_stride = c.channel_planes ? c.n + 1 : 1;
            const size_t col_stride = c.channel_planes ? 1 : c.rows + 1;
            std::vector<float> y((size_t)c.rows * c.n * 2 + 2 * (c.rows + c.n), kGapValue);

            StreamGemm g;
            g.prepare(w.data(), c.rows, c.depth, lanes);
            g.run(x.data(), ldx, c.n, c.bias ? bias.data() : nullptr, y.data(), row_stride, col_stride);

            std::vector<bool> written(y.size(), false);
            for (int r = 0; r < c.rows; r++)
                for (int p = 0; p < c.n; p++) {
                    double want = c.bias ? bias[r] : 0.0, scale = std::fabs(want);
                    for (int k = 0; k < c.depth; k++) {
                        const double t = (double)w[(size_t)r * c.depth + k] * x[k * ldx + p];
                        want += t;
                        scale += std::fabs(t);
                    }
                    const size_t at = r * row_stride + p * col_stride;
                    written[at] = true;
                    ASSERT_NEAR(y[at], want, 1e-6 * (1 + scale))
                        << "lanes " << lanes << ", " << c.rows << "x" << c.depth << " by " << c.n
                        << " at row " << r << " column " << p;
                }
            size_t clobbered = 0;
            for (size_t i = 0; i < y.size(); i++)
                clobbered += !written[i] && y[i] != kGapValue;
            EXPECT_EQ(clobbered, 0u) << "lanes " << lanes << ", " << c.rows << "x" << c.depth
                                     << " by " << c.n;
        }
    }
}

} // namespace
