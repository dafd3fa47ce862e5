#include "platform/nn/int8_dot.h"

#include "platform/nn/quantize.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#if defined(__AVX512F__) && defined(__AVX512BW__) && defined(__AVX512VNNI__)
#include <immintrin.h>
#define TNN_INT8_DOT_AVX512 1
#endif

namespace tnn {
namespace int8dot {

namespace {

// Rows whose bias corrections are summed up front; the sums live on the stack.
constexpr int kDotRowChunk = 64;

// 128 x the sum of a row of the left-hand side: what the biased right-hand side adds to it.
int32_t dot_bias(const int8_t *a, int steps)
{
    int32_t s = 0;
    for (int k = 0; k < 4 * steps; k++)
        s += a[k];
    return 128 * s;
}

} // namespace

void multiply_portable(const Problem &p)
{
    // Columns per pass: the result row and the right-hand windows of one pass stay in L1.
    constexpr int kCols = 256;
    for (int j0 = 0; j0 < p.cols; j0 += kCols) {
        const int n = std::min(kCols, p.cols - j0);
        for (int r = 0; r < p.rows; r++) {
            const int8_t *a = p.a + (size_t)r * p.steps * 4;
            int32_t *c = p.c + r * p.ldc + j0;
            const int32_t bias = dot_bias(a, p.steps);
            for (int j = 0; j < n; j++)
                c[j] = -bias;
            for (int s = 0; s < p.steps; s++) {
                const uint8_t *b = p.b + p.off[s] + 4 * (ptrdiff_t)j0;
                const int32_t a0 = a[4 * s], a1 = a[4 * s + 1], a2 = a[4 * s + 2], a3 = a[4 * s + 3];
                for (int j = 0; j < n; j++)
                    c[j] += a0 * b[4 * j] + a1 * b[4 * j + 1] + a2 * b[4 * j + 2] + a3 * b[4 * j + 3];
            }
        }
    }
}

void finish_rows(const Problem &p, const RowOutput &o)
{
    for (int r = 0; r < p.rows; r++) {
        const int32_t *c = p.c + (size_t)r * p.ldc;
        for (int j = 0; j < p.cols; j++) {
            const int k = o.per_column ? j : r;
            float v = (float)c[j] * o.scale[k] + o.bias[k];
            if (o.relu)
                v = v > 0.f ? v : 0.f;
            if (o.out_f)
                o.out_f[(size_t)r * o.ldo + j] = v;
            else
                o.out_i8[(size_t)r * o.ldo + j] = (int8_t)(int)quantize_to_float(v * o.out_scale);
        }
    }
}

#ifdef TNN_INT8_DOT_AVX512

namespace {

// Columns per tile: four vectors of 16.
constexpr int kDotTileCols = 64;

// acc += the products of the unsigned bytes of b and the signed bytes of a, in groups of
// four. Written as assembly: GCC 12 copies every accumulator of the intrinsic's form to
// another register and back on each use, which costs more than the products.
inline void dpbusd(__m512i &acc, __m512i b, __m512i a)
{
    asm("vpdpbusd %2, %1, %0" : "+v"(acc) : "v"(b), "v"(a));
}

// Stores a tile's sums as int32.
struct StoreSums {
    const Problem &p;
    void operator()(int r, int j, __mmask16 mask, __m512i sum) const
    {
        _mm512_mask_storeu_epi32(p.c + (size_t)r * p.ldc + j, mask, sum);
    }
};

// Finishes a tile's sums in registers, as finish_rows() does.
struct StoreFinished {
    const RowOutput &o;
    void operator()(int r, int j, __mmask16 mask, __m512i sum) const
    {
        const __m512 scale = o.per_column ? _mm512_maskz_loadu_ps(mask, o.scale + j)
                                          : _mm512_set1_ps(o.scale[r]);
        const __m512 bias = o.per_column ? _mm512_maskz_loadu_ps(mask, o.bias + j)
                                         : _mm512_set1_ps(o.bias[r]);
        __m512 v = _mm512_fmadd_ps(_mm512_cvtepi32_ps(sum), scale, bias);
        if (o.relu)
            v = _mm512_max_ps(v, _mm512_setzero_ps()); // NaN gives 0, as in the loops
        if (o.out_f) {
            _mm512_mask_storeu_ps(o.out_f + (size_t)r * o.ldo + j, mask, v);
            return;
        }
        // quantize_to_float: add just under one half with v's sign, truncate, saturate (a
        // NaN takes the second operand of max, -127).
        v = _mm512_mul_ps(v, _mm512_set1_ps(o.out_scale));
        const __m512i sign = _mm512_and_si512(_mm512_castps_si512(v), _mm512_set1_epi32(INT32_MIN));
        const __m512 half = _mm512_castsi512_ps(
            _mm512_or_si512(sign, _mm512_castps_si512(_mm512_set1_ps(0.49999997f))));
        v = _mm512_roundscale_ps(_mm512_add_ps(v, half), _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
        v = _mm512_min_ps(_mm512_max_ps(v, _mm512_set1_ps(-127.f)), _mm512_set1_ps(127.f));
        _mm512_mask_cvtepi32_storeu_epi8(o.out_i8 + (size_t)r * o.ldo + j, mask, _mm512_cvttps_epi32(v));
    }
};

// MR rows by one tile of columns; mask[n] selects the columns of vector n that exist.
template <int MR, class Store>
void dot_tile(const Problem &p, int r0, int j0, const __mmask16 *mask, const int32_t *bias,
              const Store &store)
{
    // Fully unrolled, so that the accumulators stay in registers.
    __m512i acc[MR][4];
#pragma GCC unroll 8
    for (int m = 0; m < MR; m++)
#pragma GCC unroll 4
        for (int n = 0; n < 4; n++)
            acc[m][n] = _mm512_setzero_si512();
    const int8_t *a = p.a + (size_t)r0 * p.steps * 4;
    for (int s = 0; s < p.steps; s++) {
        const uint8_t *b = p.b + p.off[s] + 4 * (ptrdiff_t)j0;
        __m512i bv[4];
#pragma GCC unroll 4
        for (int n = 0; n < 4; n++)
            bv[n] = _mm512_maskz_loadu_epi32(mask[n], b + 64 * n);
#pragma GCC unroll 8
        for (int m = 0; m < MR; m++) {
            int32_t quad;
            std::memcpy(&quad, a + ((size_t)m * p.steps + s) * 4, 4);
            const __m512i av = _mm512_set1_epi32(quad);
#pragma GCC unroll 4
            for (int n = 0; n < 4; n++)
                dpbusd(acc[m][n], bv[n], av);
        }
    }
#pragma GCC unroll 8
    for (int m = 0; m < MR; m++) {
        const __m512i bm = _mm512_set1_epi32(bias[m]);
#pragma GCC unroll 4
        for (int n = 0; n < 4; n++)
            if (mask[n])
                store(r0 + m, j0 + 16 * n, mask[n], _mm512_sub_epi32(acc[m][n], bm));
    }
}

template <class Store>
void multiply_avx512(const Problem &p, const Store &store)
{
    int32_t bias[kDotRowChunk];
    for (int rc = 0; rc < p.rows; rc += kDotRowChunk) {
        const int rows = std::min(kDotRowChunk, p.rows - rc);
        for (int r = 0; r < rows; r++)
            bias[r] = dot_bias(p.a + (size_t)(rc + r) * p.steps * 4, p.steps);
        // Column tiles outside, row tiles inside: a tile's right-hand windows are read from
        // L1 by every row tile.
        for (int j0 = 0; j0 < p.cols; j0 += kDotTileCols) {
            __mmask16 mask[4];
            for (int n = 0; n < 4; n++) {
                const int left = p.cols - j0 - 16 * n;
                mask[n] = left >= 16 ? (__mmask16)0xffff
                                     : left <= 0 ? (__mmask16)0 : (__mmask16)((1u << left) - 1);
            }
            int r = 0;
            for (; r + 4 <= rows; r += 4)
                dot_tile<4>(p, rc + r, j0, mask, bias + r, store);
            switch (rows - r) {
            case 3: dot_tile<3>(p, rc + r, j0, mask, bias + r, store); break;
            case 2: dot_tile<2>(p, rc + r, j0, mask, bias + r, store); break;
            case 1: dot_tile<1>(p, rc + r, j0, mask, bias + r, store); break;
            default: break;
            }
        }
    }
}

} // namespace

constexpr bool kHasDot = true;
void multiply(const Problem &p) { multiply_avx512(p, StoreSums{p}); }
void multiply_finished(const Problem &p, const RowOutput &o) { multiply_avx512(p, StoreFinished{o}); }

#else

constexpr bool kHasDot = false;
void multiply(const Problem &p) { multiply_portable(p); }
void multiply_finished(const Problem &p, const RowOutput &o)
{
    multiply_portable(p);
    finish_rows(p, o);
}

#endif

namespace {
std::atomic<bool> g_int8dot_enabled{kHasDot};
}

bool has_dot_instructions() { return kHasDot; }
bool enabled() { return g_int8dot_enabled.load(std::memory_order_relaxed); }
void set_enabled(bool on) { g_int8dot_enabled.store(on, std::memory_order_relaxed); }

} // namespace int8dot
} // namespace tnn
