#include "platform/nn/stream_gemm.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

namespace tnn {

namespace {

// One pass: the sums of RB blocks of Lanes rows (block b's packed weights at w + b * wb) for
// NP columns, one vector register per block and column, stored for block b and column p at
// t + p * ts + b * tb. Blocks that share a pass share each column's broadcast value.
template <int Lanes, int RB, int NP>
void stream_block(const float *w, size_t wb, const float *x, size_t ldx, int depth,
                  const float *init, float *t, size_t ts, size_t tb)
{
    typedef typename VecOf<Lanes>::type V;
    V acc[RB][NP];
    for (int b = 0; b < RB; b++) {
        const V start = vec_load<Lanes>(init + b * Lanes);
        for (int p = 0; p < NP; p++)
            acc[b][p] = start;
    }
    for (int k = 0; k < depth; k++) {
        V wk[RB];
        for (int b = 0; b < RB; b++)
            wk[b] = vec_load<Lanes>(w + b * wb + (size_t)k * Lanes);
        const float *xk = x + (size_t)k * ldx;
        if constexpr (RB == 1) {
            // One use each: the broadcast is best folded into the multiply-add.
#pragma GCC unroll 32
            for (int p = 0; p < NP; p++)
                acc[0][p] += wk[0] * xk[p];
            continue;
        }
#pragma GCC unroll 32
        for (int p = 0; p < NP; p++) {
            const V xp = in_register(vec_broadcast<Lanes>(xk + p));
#pragma GCC unroll 4
            for (int b = 0; b < RB; b++)
                acc[b][p] += wk[b] * xp;
        }
    }
    for (int b = 0; b < RB; b++)
        for (int p = 0; p < NP; p++)
            vec_store<Lanes>(t + p * ts + b * tb, acc[b][p]);
}

using StreamBlockFn = void (*)(const float *, size_t, const float *, size_t, int, const float *,
                               float *, size_t, size_t);

// The passes of one blocking, indexed by the tile's column count less one.
template <int Lanes, int RB, int... N>
constexpr std::array<StreamBlockFn, sizeof...(N)> stream_passes(std::integer_sequence<int, N...>)
{
    return {{&stream_block<Lanes, RB, N + 1>...}};
}

template <int Lanes, int RB>
StreamBlockFn stream_pass(int np)
{
    static constexpr auto table = stream_passes<Lanes, RB>(
        std::make_integer_sequence<int, StreamGemm::tile_for(Lanes, RB)>());
    return table[np - 1];
}

StreamBlockFn stream_pass(int lanes, int rb, int np)
{
    if (lanes == 16)
        return rb == StreamGemm::kSharedBlocks ? stream_pass<16, StreamGemm::kSharedBlocks>(np)
                                               : stream_pass<16, 1>(np);
    return lanes == 8 ? stream_pass<8, 1>(np) : stream_pass<4, 1>(np);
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
    const int shared = lanes == 16 ? StreamGemm::kSharedBlocks : 1;
    const size_t wb = (size_t)lanes * depth;
    alignas(64) float t[StreamGemm::tile_for(kStreamMaxLanes) * kStreamMaxLanes];
    float init[kStreamMaxLanes * StreamGemm::kSharedBlocks];
    for (int p0 = 0; p0 < n; p0 += tile) {
        const int np0 = std::min(tile, n - p0);
        // Narrower passes gain only when they are full.
        int rb = np0 == tile ? shared : 1;
        for (int r0 = 0; r0 < rows; r0 += rb * lanes) {
            // Whole blocks share passes; what is left takes them one at a time.
            if (r0 + rb * lanes > rows)
                rb = 1;
            const int span = rb * lanes, valid = std::min(span, rows - r0);
            const float *start = init;
            if (bias && valid == span) {
                start = bias + r0;
            } else {
                std::fill(init, init + span, 0.f);
                if (bias)
                    std::copy(bias + r0, bias + r0 + valid, init);
            }
            // The blocks' weights stay in cache for the narrower tiles of a shared pass.
            const int sub = StreamGemm::tile_for(lanes, rb);
            for (int q0 = p0; q0 < p0 + np0; q0 += sub) {
                const int np = std::min(sub, p0 + np0 - q0);
                const StreamBlockFn fn = stream_pass(lanes, rb, np);
                const float *w = packed + (size_t)r0 * depth;
                float *y0 = y + r0 * row_stride + q0 * col_stride;
                if (row_stride == 1 && valid == span) {
                    // Each column's sums are adjacent in the output: the pass stores them
                    // there.
                    fn(w, wb, x + q0, ldx, depth, start, y0, col_stride, lanes);
                    continue;
                }
                fn(w, wb, x + q0, ldx, depth, start, t, span, lanes);
                if (row_stride == 1) {
                    for (int p = 0; p < np; p++)
                        std::memcpy(y0 + p * col_stride, t + p * span, sizeof(float) * valid);
                    continue;
                }
                // Rows apart: the block is transposed on the way out, 8 x 8 at a time where
                // the columns are adjacent.
                int j0 = 0, p8 = 0;
                if (col_stride == 1) {
                    p8 = np / 8 * 8;
                    for (; j0 + 8 <= valid; j0 += 8)
                        for (int p = 0; p < p8; p += 8)
                            transpose8x8(t + p * span + j0, span, y0 + j0 * row_stride + p,
                                         row_stride);
                }
                for (int j = 0; j < valid; j++)
                    for (int p = j < j0 ? p8 : 0; p < np; p++)
                        y0[j * row_stride + p * col_stride] = t[p * span + j];
            }
        }
    }
}

} // namespace tnn
