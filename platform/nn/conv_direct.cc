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

// OB output channels over n positions from p, PV vectors of Lanes positions at a time. The
// sums of a step stay in registers over every input channel; each input vector loaded feeds
// OB of them, the weights broadcast. They are written once, to a local block the compiler
// knows aliases no input, which is then activated and stored row by row. Positions that do
// not fill a step are summed one by one in the same order: a vector there would read past
// the last input plane.
template <int Lanes, int OB, int PV>
void run_block(const float *src, size_t plane_in, size_t Wp, int inch, const float *w,
               const float *bias, const ConvEpilogue &ep, int o0, size_t p, int n, float *out,
               size_t plane_out, int outw)
{
    typedef typename VecOf<Lanes>::type V;
    constexpr int kStep = Lanes * PV;
    alignas(64) float acc[OB][kChunk];
    const int whole = n / kStep * kStep;
    for (int x = 0; x < whole; x += kStep) {
        V a[PV][OB];
        for (int v = 0; v < PV; v++)
            for (int j = 0; j < OB; j++)
                a[v][j] = V{} + bias[j];
        for (int q = 0; q < inch; q++) {
            const float *row = src + plane_in * q + p + x;
            const float *wq = w + (size_t)q * 9 * OB;
#pragma GCC unroll 3
            for (int ky = 0; ky < 3; ky++) {
#pragma GCC unroll 3
                for (int kx = 0; kx < 3; kx++) {
                    const float *s = row + Wp * ky + kx;
                    V in[PV];
                    for (int v = 0; v < PV; v++)
                        vec_load(in[v], s + v * Lanes);
                    const float *wk = wq + (ky * 3 + kx) * OB;
#pragma GCC unroll 16
                    for (int j = 0; j < OB; j++)
                        for (int v = 0; v < PV; v++)
                            a[v][j] += wk[j] * in[v];
                }
            }
        }
        for (int v = 0; v < PV; v++)
            for (int j = 0; j < OB; j++)
                vec_store(&acc[j][x + v * Lanes], a[v][j]);
    }
    for (int x = whole; x < n; x++)
        for (int j = 0; j < OB; j++) {
            float sum = bias[j];
            for (int q = 0; q < inch; q++)
                for (int k = 0; k < 9; k++)
                    sum = std::fma(w[((size_t)q * 9 + k) * OB + j],
                                   src[plane_in * q + p + x + Wp * (k / 3) + k % 3], sum);
            acc[j][x] = sum;
        }
    for (int j = 0; j < OB; j++) {
        ep.apply(o0 + j, acc[j], n);
        store_positions(acc[j], p, n, Wp, outw, out + plane_out * j);
    }
}

// The block sizes that the output channels are cut into, largest first, and the vectors of
// positions per step for each: sixteen sums in registers with 32 vector registers, eight
// with 16 (and with 4 lanes, where 32-bit processors have 16); single channels take 8
// vectors, so that a step divides a chunk.
int first_block(int lanes) { return lanes == 16 ? 0 : 1; }
constexpr int kBlocks[] = {16, 8, 4, 1};

template <int Lanes>
void run_blocks(const float *src, size_t plane_in, size_t Wp, int inch, int outch,
                const float *w, const float *bias, const ConvEpilogue &ep, size_t p, int n,
                float *out, size_t plane_out, int outw)
{
    constexpr int kSums = Lanes == 16 ? 16 : 8;
    int o0 = 0;
    for (int b = first_block(Lanes); b < 4; b++) {
        const int ob = kBlocks[b];
        for (; outch - o0 >= ob; o0 += ob) {
            float *o = out + plane_out * o0;
            if (ob == 16)
                run_block<Lanes, 16, 1>(src, plane_in, Wp, inch, w, bias + o0, ep, o0, p, n, o, plane_out, outw);
            else if (ob == 8)
                run_block<Lanes, 8, kSums / 8>(src, plane_in, Wp, inch, w, bias + o0, ep, o0, p, n, o, plane_out, outw);
            else if (ob == 4)
                run_block<Lanes, 4, kSums / 4>(src, plane_in, Wp, inch, w, bias + o0, ep, o0, p, n, o, plane_out, outw);
            else
                run_block<Lanes, 1, 8>(src, plane_in, Wp, inch, w, bias + o0, ep, o0, p, n, o, plane_out, outw);
            w += (size_t)inch * 9 * ob;
        }
    }
}

} // namespace

void Direct3x3::prepare(const float *weight, int outch, int inch, int lanes)
{
    inch_ = inch;
    outch_ = outch;
    lanes_ = lanes == 16 || lanes == 8 ? lanes : 4;
    w_.resize((size_t)outch * inch * 9);
    float *dst = w_.data();
    int o0 = 0;
    for (int b = first_block(lanes_); b < 4; b++) {
        const int ob = kBlocks[b];
        for (; outch - o0 >= ob; o0 += ob)
            for (int q = 0; q < inch; q++)
                for (int k = 0; k < 9; k++)
                    for (int j = 0; j < ob; j++)
                        *dst++ = weight[((size_t)(o0 + j) * inch + q) * 9 + k];
    }
}

void Direct3x3::run(const float *src, int Wp, int Hp, const float *bias, const ConvEpilogue &ep,
                    float *out) const
{
    const int outw = Wp - 2, outh = Hp - 2;
    const size_t plane_in = (size_t)Wp * Hp, plane_out = (size_t)outw * outh;
    // Output pixels (y, x) are positions y * Wp + x, from the first pixel to the last.
    const size_t total = (size_t)(outh - 1) * Wp + outw;
    for (size_t p = 0; p < total; p += kChunk) {
        const int n = (int)std::min<size_t>(kChunk, total - p);
        if (lanes_ == 16)
            run_blocks<16>(src, plane_in, Wp, inch_, outch_, w_.data(), bias, ep, p, n, out,
                           plane_out, outw);
        else if (lanes_ == 8)
            run_blocks<8>(src, plane_in, Wp, inch_, outch_, w_.data(), bias, ep, p, n, out,
                          plane_out, outw);
        else
            run_blocks<4>(src, plane_in, Wp, inch_, outch_, w_.data(), bias, ep, p, n, out,
                          plane_out, outw);
    }
}

} // namespace tnn
