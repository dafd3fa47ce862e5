#include "platform/nn/stream_gemm.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

namespace tnn {

namespace {

// One pass: the sums of a block of Lanes rows for NP columns, one vector register per column,
// stored column p at t + p * ts.
template <int Lanes, int NP>
void stream_block(const float *w, const float *x, size_t ldx, int depth, const float *init,
                  float *t, size_t ts)
{
    typedef typename VecOf<Lanes>::type V;
    V acc[NP];
    const V b = vec_load<Lanes>(init);
    for (int p = 0; p < NP; p++)
        acc[p] = b;
    for (int k = 0; k < depth; k++) {
        const V wk = vec_load<Lanes>(w + (size_t)k * Lanes);
        const float *xk = x + (size_t)k * ldx;
#pragma GCC unroll 32
        for (int p = 0; p < NP; p++)
            acc[p] += wk * xk[p];
    }
    for (int p = 0; p < NP; p++)
        vec_store<Lanes>(t + p * ts, acc[p]);
}

using StreamBlockFn = void (*)(const float *, const float *, size_t, int, const float *, float *,
                               size_t);

// The passes of one blocking, indexed by the tile's column count less one.
template <int Lanes, int... N>
constexpr std::array<StreamBlockFn, sizeof...(N)> stream_passes(std::integer_sequence<int, N...>)
{
    return {{&stream_block<Lanes, N + 1>...}};
}

template <int Lanes>
StreamBlockFn stream_pass(int np)
{
    static constexpr auto table =
        stream_passes<Lanes>(std::make_integer_sequence<int, StreamGemm::tile_for(Lanes)>());
    return table[np - 1];
}

constexpr int kStreamMaxLanes = 16;

} // namespace

void StreamGemm::prepare(const float *w, int rows, int depth, int lanes)
{
    rows_ = rows, depth_ = depth;
    lanes_ = lanes == 16 || lanes == 8 ? lanes : 4;
    const int blocks = (rows + lanes_ - 1) / lanes_;
    w_.assign((size_t)blocks * depth * lanes_, 0.f);
    for (int r = 0; r < rows; r++) {
        float *dst = w_.data() + (size_t)(r / lanes_) * depth * lanes_ + r % lanes_;
        const float *src = w + (size_t)r * depth;
        for (int k = 0; k < depth; k++)
            dst[(size_t)k * lanes_] = src[k];
    }
}

void stream_multiply(const float *packed, int rows, int depth, int lanes, const float *x,
                     size_t ldx, int n, const float *bias, float *y, size_t row_stride,
                     size_t col_stride)
{
    const int tile = StreamGemm::tile_for(lanes);
    alignas(64) float t[StreamGemm::tile_for(kStreamMaxLanes) * kStreamMaxLanes];
    float init[kStreamMaxLanes];
    for (int p0 = 0; p0 < n; p0 += tile) {
        const int np = std::min(tile, n - p0);
        const StreamBlockFn fn = lanes == 16  ? stream_pass<16>(np)
                                 : lanes == 8 ? stream_pass<8>(np)
                                              : stream_pass<4>(np);
        for (int r0 = 0; r0 < rows; r0 += lanes) {
            const int valid = std::min(lanes, rows - r0);
            const float *start = init;
            if (bias && valid == lanes) {
                start = bias + r0;
            } else {
                std::fill(init, init + lanes, 0.f);
                if (bias)
                    std::copy(bias + r0, bias + r0 + valid, init);
            }
            float *y0 = y + r0 * row_stride + p0 * col_stride;
            if (row_stride == 1 && valid == lanes) {
                // Each column's sums are adjacent in the output: the pass stores them there.
                fn(packed + (size_t)r0 * depth, x + p0, ldx, depth, start, y0, col_stride);
                continue;
            }
            fn(packed + (size_t)r0 * depth, x + p0, ldx, depth, start, t, lanes);
            if (row_stride == 1) {
                for (int p = 0; p < np; p++)
                    std::memcpy(y0 + p * col_stride, t + p * lanes, sizeof(float) * valid);
            } else {
                // Rows apart: the block is transposed on the way out, 8 x 8 at a time where
                // the columns are adjacent.
                int j0 = 0, p8 = 0;
                if (col_stride == 1) {
                    p8 = np / 8 * 8;
                    for (; j0 + 8 <= valid; j0 += 8)
                        for (int p = 0; p < p8; p += 8)
                            transpose8x8(t + p * lanes + j0, lanes, y0 + j0 * row_stride + p, row_stride);
                }
                for (int j = 0; j < valid; j++)
                    for (int p = j < j0 ? p8 : 0; p < np; p++)
                        y0[j * row_stride + p * col_stride] = t[p * lanes + j];
            }
        }
    }
}

} // namespace tnn
