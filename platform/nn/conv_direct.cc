#include "platform/nn/conv_direct.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace tnn {

namespace {

// OB output channels at PV vectors of Lanes positions of one output row, from `in` (the
// padded input at the first position's top-left tap) into `o` (the first position in the
// plane of the block's first channel). The sums stay in registers over every input channel;
// each input vector loaded feeds OB of them, the weights broadcast.
template <int Lanes, int OB, int PV>
inline void step(const float *in, size_t plane_in, size_t Wp, int inch, const float *w,
                 const float *bias, float *o, size_t plane_out)
{
    typedef typename VecOf<Lanes>::type V;
    V a[PV][OB];
    for (int v = 0; v < PV; v++)
        for (int j = 0; j < OB; j++)
            a[v][j] = V{} + bias[j];
    for (int q = 0; q < inch; q++) {
        const float *row = in + plane_in * q;
        const float *wq = w + (size_t)q * 9 * OB;
#pragma GCC unroll 3
        for (int ky = 0; ky < 3; ky++) {
#pragma GCC unroll 3
            for (int kx = 0; kx < 3; kx++) {
                const float *s = row + Wp * ky + kx;
                V x[PV];
                for (int v = 0; v < PV; v++)
                    x[v] = vec_load<Lanes>(s + v * Lanes);
                const float *wk = wq + (ky * 3 + kx) * OB;
#pragma GCC unroll 16
                for (int j = 0; j < OB; j++)
                    for (int v = 0; v < PV; v++)
                        a[v][j] += wk[j] * x[v];
            }
        }
    }
    for (int j = 0; j < OB; j++)
        for (int v = 0; v < PV; v++)
            vec_store<Lanes>(o + plane_out * j + v * Lanes, a[v][j]);
}

// OB output channels over the whole image, row by row, the sums stored straight into the
// planes. A row narrower than a whole number of steps ends with single vectors, the last one
// moved back to end at the row's end (it stores the same sums twice); a row narrower than
// one vector is summed position by position in the same order. The epilogue then runs over
// each finished row while it is in cache.
template <int Lanes, int OB, int PV>
void run_block(const float *src, size_t plane_in, size_t Wp, int inch, const float *w,
               const float *bias, const ConvEpilogue &ep, int o0, int outh, int outw, float *out,
               size_t plane_out)
{
    for (int y = 0; y < outh; y++) {
        const float *in = src + Wp * y;
        float *o = out + (size_t)outw * y;
        int x = 0;
        for (; x + Lanes * PV <= outw; x += Lanes * PV)
            step<Lanes, OB, PV>(in + x, plane_in, Wp, inch, w, bias, o + x, plane_out);
        for (; x + Lanes <= outw; x += Lanes)
            step<Lanes, OB, 1>(in + x, plane_in, Wp, inch, w, bias, o + x, plane_out);
        if (x < outw && outw >= Lanes) {
            step<Lanes, OB, 1>(in + outw - Lanes, plane_in, Wp, inch, w, bias, o + outw - Lanes,
                               plane_out);
        } else {
            for (; x < outw; x++)
                for (int j = 0; j < OB; j++) {
                    float sum = bias[j];
                    for (int q = 0; q < inch; q++)
                        for (int k = 0; k < 9; k++)
                            sum = std::fma(w[((size_t)q * 9 + k) * OB + j],
                                           in[plane_in * q + x + Wp * (k / 3) + k % 3], sum);
                    o[plane_out * j + x] = sum;
                }
        }
        for (int j = 0; j < OB; j++)
            ep.apply(o0 + j, o + plane_out * j, outw);
    }
}

// The block sizes that the output channels are cut into, largest first, and the vectors of
// positions per step for each: sixteen sums in registers with 32 vector registers, eight
// with 16 (and with 4 lanes, where 32-bit processors have 16).
int first_block(int lanes) { return lanes == 16 ? 0 : 1; }
constexpr int kBlocks[] = {16, 8, 4, 1};

template <int Lanes>
void run_blocks(const float *src, size_t plane_in, size_t Wp, int inch, int outch,
                const float *w, const float *bias, const ConvEpilogue &ep, int outh, int outw,
                float *out, size_t plane_out)
{
    constexpr int kSums = Lanes == 16 ? 16 : 8;
    int o0 = 0;
    for (int b = first_block(Lanes); b < 4; b++) {
        const int ob = kBlocks[b];
        for (; outch - o0 >= ob; o0 += ob) {
            float *o = out + plane_out * o0;
            if (ob == 16)
                run_block<Lanes, 16, 1>(src, plane_in, Wp, inch, w, bias + o0, ep, o0, outh, outw, o, plane_out);
            else if (ob == 8)
                run_block<Lanes, 8, kSums / 8>(src, plane_in, Wp, inch, w, bias + o0, ep, o0, outh, outw, o, plane_out);
            else if (ob == 4)
                run_block<Lanes, 4, kSums / 4>(src, plane_in, Wp, inch, w, bias + o0, ep, o0, outh, outw, o, plane_out);
            else
                run_block<Lanes, 1, 8>(src, plane_in, Wp, inch, w, bias + o0, ep, o0, outh, outw, o, plane_out);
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
    if (lanes_ == 16)
        run_blocks<16>(src, plane_in, Wp, inch_, outch_, w_.data(), bias, ep, outh, outw, out, plane_out);
    else if (lanes_ == 8)
        run_blocks<8>(src, plane_in, Wp, inch_, outch_, w_.data(), bias, ep, outh, outw, out, plane_out);
    else
        run_blocks<4>(src, plane_in, Wp, inch_, outch_, w_.data(), bias, ep, outh, outw, out, plane_out);
}

} // namespace tnn
