#include "platform/nn/conv_direct.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace tnn {

namespace {

// Output positions per pass: a pass's sums for a block of channels (12 KiB for 8) stay in L1
// next to the input rows it reads; shorter passes measured slower.
constexpr int kChunk = 384;

// Output position p of the padded-width image is pixel (p / Wp, p % Wp); the columns past
// outw are computed and not stored. Copies n sums from position p into an output plane.
void store_positions(const float *sums, size_t p, int n, size_t Wp, int outw, float *plane)
{
    for (int i = 0; i < n;) {
        const size_t y = (p + i) / Wp, x = (p + i) % Wp;
        const int run = (int)std::min<size_t>(n - i, Wp - x);
        if (x < (size_t)outw)
            std::memcpy(plane + y * outw + x, sums + i,
                        sizeof(float) * std::min<size_t>(run, outw - x));
        i += run;
    }
}

// OB output channels over n positions from p. Each input value loaded feeds OB sums, with
// the weights broadcast. The sums live in a local array: the compiler then knows they alias
// no input, and the loop over positions vectorizes without run-time checks. (Running two
// stretches of positions side by side to share the broadcasts measured slower: their extra
// row pointers spill.)
template <int OB>
void run_block(const float *src, size_t plane_in, size_t Wp, int inch, const float *w,
               const float *bias, const Activation &act, size_t p, int n, float *out,
               size_t plane_out, int outw)
{
    alignas(64) float acc[OB][kChunk];
    for (int j = 0; j < OB; j++)
        for (int x = 0; x < n; x++)
            acc[j][x] = bias[j];
    for (int q = 0; q < inch; q++) {
        const float *row0 = src + plane_in * q + p;
        const float *rows[3] = {row0, row0 + Wp, row0 + 2 * Wp};
        const float *wq = w + (size_t)q * 9 * OB;
        for (int x = 0; x < n; x++) {
            float s[OB];
            for (int j = 0; j < OB; j++)
                s[j] = acc[j][x];
#pragma GCC unroll 3
            for (int ky = 0; ky < 3; ky++) {
#pragma GCC unroll 3
                for (int kx = 0; kx < 3; kx++) {
                    const float v = rows[ky][x + kx];
                    const float *wk = wq + (ky * 3 + kx) * OB;
#pragma GCC unroll 8
                    for (int j = 0; j < OB; j++)
                        s[j] = std::fma(wk[j], v, s[j]);
                }
            }
            for (int j = 0; j < OB; j++)
                acc[j][x] = s[j];
        }
    }
    for (int j = 0; j < OB; j++) {
        act.apply(acc[j], n);
        store_positions(acc[j], p, n, Wp, outw, out + plane_out * j);
    }
}

// The block sizes that the output channels are cut into, largest first.
constexpr int kBlocks[] = {8, 4, 1};

} // namespace

void Direct3x3::prepare(const float *weight, int outch, int inch)
{
    inch_ = inch;
    outch_ = outch;
    w_.resize((size_t)outch * inch * 9);
    float *dst = w_.data();
    int o0 = 0;
    for (int ob : kBlocks) {
        for (; outch - o0 >= ob; o0 += ob)
            for (int q = 0; q < inch; q++)
                for (int k = 0; k < 9; k++)
                    for (int j = 0; j < ob; j++)
                        *dst++ = weight[((size_t)(o0 + j) * inch + q) * 9 + k];
    }
}

void Direct3x3::run(const float *src, int Wp, int Hp, const float *bias, const Activation &act,
                    float *out) const
{
    const int outw = Wp - 2, outh = Hp - 2;
    const size_t plane_in = (size_t)Wp * Hp, plane_out = (size_t)outw * outh;
    // Output pixels (y, x) are positions y * Wp + x, from the first pixel to the last.
    const size_t total = (size_t)(outh - 1) * Wp + outw;
    for (size_t p = 0; p < total; p += kChunk) {
        const int n = (int)std::min<size_t>(kChunk, total - p);
        const float *w = w_.data();
        int o0 = 0;
        for (int ob : kBlocks) {
            for (; outch_ - o0 >= ob; o0 += ob) {
                float *o = out + plane_out * o0;
                if (ob == 8)
                    run_block<8>(src, plane_in, Wp, inch_, w, bias + o0, act, p, n, o, plane_out, outw);
                else if (ob == 4)
                    run_block<4>(src, plane_in, Wp, inch_, w, bias + o0, act, p, n, o, plane_out, outw);
                else
                    run_block<1>(src, plane_in, Wp, inch_, w, bias + o0, act, p, n, o, plane_out, outw);
                w += (size_t)inch_ * 9 * ob;
            }
        }
    }
}

} // namespace tnn
