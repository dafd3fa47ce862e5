// Every loop that the convolution, pooling and fully connected layers choose at load, held to
// plain loops over the layers' definitions on random shapes: each model is written as a
// .param text and weights and loaded through Net, as users load theirs, so the loop chosen
// is the one a user's model gets. Every case must either match the plain loops within the
// corpus tolerances or be refused at load with a message, and refused exactly when the plain
// loops find the shape invalid. Each layer names the loops it can choose (Layer::paths()) and
// the one it ran (Layer::path()); every named loop must be reached, so a loop added later
// cannot hide from this test.
//
// A case with quantized layers runs twice, with the layers loaded on the float paths and on the
// int8 dot-product kernel, so both are held to the plain loops on any machine.
//
// TOVIK_CONV_PATHS_CASES sets the number of cases (default 20000, 3000 under the sanitizers),
// TOVIK_CONV_PATHS_SEED the seed, TOVIK_CONV_PATHS_VERBOSE=1 prints every case and its loop.
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "platform/nn/int8_dot.h"
#include "platform/nn/net.h"
#include "platform/nn/packed_gemm.h"
#include "tests/platform/nn/layer_fixture.h"

namespace {

using nn_fixture::Weights;

// Fewer cases under the sanitizers, where a case runs some ten times longer.
#if defined(__SANITIZE_ADDRESS__)
constexpr int kDefaultCases = 3000;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr int kDefaultCases = 3000;
#else
constexpr int kDefaultCases = 20000;
#endif
#else
constexpr int kDefaultCases = 20000;
#endif

int env_int(const char *name, int fallback)
{
    const char *v = std::getenv(name);
    return v && *v ? std::atoi(v) : fallback;
}

// A blob of the plain loops: ncnn's sizes and its values in logical order, in double.
struct Tensor {
    int dims = 0, w = 1, h = 1, c = 1;
    std::vector<double> v;
    bool int8 = false; // integers of a requantizing layer's output
    // The largest magnitude before the activation: rounding errors of a sum scale with it,
    // also where the activation clips the result to a smaller range.
    double scale = 0;

    void shape(int dims_, int w_, int h_ = 1, int c_ = 1)
    {
        dims = dims_, w = w_, h = h_, c = c_;
        v.assign((size_t)w * h * c, 0.0);
    }
};

class Rng {
public:
    explicit Rng(uint32_t seed) : g_(seed) {}
    int uni(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(g_); }
    float unif(float lo, float hi) { return std::uniform_real_distribution<float>(lo, hi)(g_); }
    bool chance(double p) { return std::bernoulli_distribution(p)(g_); }
    template <class T>
    T pick(std::initializer_list<T> xs)
    {
        return *(xs.begin() + uni(0, (int)xs.size() - 1));
    }

private:
    std::mt19937 g_;
};

// A float parameter as the .param text must spell it: exactly, in at most 15 characters, and
// with a point or an exponent so that it is not read as an integer.
std::string fstr(float v)
{
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.9g", v);
    std::string s = buf;
    if (s.find_first_of(".e") == std::string::npos)
        s += ".0";
    return s;
}

double round_half_away(double v) { return v < 0 ? -std::floor(-v + 0.5) : std::floor(v + 0.5); }
double sat8(double v) { return std::min(127.0, std::max(-127.0, v)); }
// Distance of v from the nearest .5 tie of rounding.
double tie_distance(double v) { return std::fabs(std::fabs(v - std::floor(v)) - 0.5); }

// ---------------------------------------------------------------------------------------------
// Fused activation.

struct Act {
    int type = 0;
    float p0 = 0, p1 = 0;

    void random(Rng &r)
    {
        type = r.chance(0.4) ? 0 : r.uni(1, 6);
        if (type == 2)
            p0 = r.unif(0.f, 0.5f);
        if (type == 3)
            p0 = r.unif(-1.f, 0.f), p1 = r.unif(0.f, 1.5f);
        if (type == 6)
            p0 = r.pick({0.2f, 1.f / 6}), p1 = 0.5f;
    }
    std::string params() const
    {
        std::string s = " 9=" + std::to_string(type);
        if (type == 2)
            s += " -23310=1," + fstr(p0);
        if (type == 3 || type == 6)
            s += " -23310=2," + fstr(p0) + "," + fstr(p1);
        return s;
    }
    double operator()(double v) const
    {
        switch (type) {
        case 1:
            return v > 0 ? v : 0;
        case 2:
            return v > 0 ? v : v * p0;
        case 3:
            return std::min((double)p1, std::max((double)p0, v));
        case 4: {
            const double lim = 88.3762626647949;
            return 1 / (1 + std::exp(-std::min(lim, std::max(-lim, v))));
        }
        case 5:
            return v * std::tanh(std::log(std::exp(v) + 1));
        case 6: {
            const double lower = -(double)p1 / p0, upper = 1.0 / p0 + lower;
            return v < lower ? 0 : v > upper ? v : v * (v * p0 + p1);
        }
        default:
            return v;
        }
    }
};

// ---------------------------------------------------------------------------------------------
// Convolution, ConvolutionDepthWise and Convolution1D.

constexpr int kSameUpper = -233, kSameLower = -234;

struct ConvSpec {
    std::string type = "Convolution";
    int num_output = 1, group = 1, inch = 1;
    int kw = 1, kh = 1, dw = 1, dh = 1, sw = 1, sh = 1;
    int pl = 0, pr = 0, pt = 0, pb = 0;
    float pad_value = 0;
    bool bias = false;
    Act act;
    int int8_term = 0;         // 0 fp32; 1, 2, 101, 102
    bool fp32_weights = false; // int8 layer with fp32 weights quantized at load
    std::vector<float> weight; // [o][inch/group][kh][kw]; integers for int8 weights
    std::vector<float> bias_v, wscale;
    float bs = 1, ts = 1;

    bool int8() const { return int8_term != 0; }
    bool requant() const { return int8_term > 100; }
    bool is1d() const { return type == "Convolution1D"; }
    int ig() const { return inch / group; }
    int scale_count() const
    {
        if (type == "ConvolutionDepthWise")
            return int8_term % 100 == 1 ? group : 1;
        return num_output;
    }
    float scale_of(int o) const { return wscale[(int64_t)o * scale_count() / num_output]; }

    std::string params() const
    {
        std::string s = "0=" + std::to_string(num_output) + " 1=" + std::to_string(kw) +
                        " 2=" + std::to_string(dw) + " 3=" + std::to_string(sw) + " 4=" +
                        std::to_string(pl) + " 15=" + std::to_string(pr);
        if (!is1d())
            s += " 11=" + std::to_string(kh) + " 12=" + std::to_string(dh) + " 13=" +
                 std::to_string(sh) + " 14=" + std::to_string(pt) + " 16=" + std::to_string(pb);
        if (pad_value != 0)
            s += " 18=" + fstr(pad_value);
        s += " 5=" + std::to_string(bias ? 1 : 0) + " 6=" + std::to_string(weight.size());
        if (type == "ConvolutionDepthWise")
            s += " 7=" + std::to_string(group);
        if (int8_term)
            s += " 8=" + std::to_string(int8_term);
        return s + act.params();
    }
    void weights(Weights &wb) const
    {
        if (int8() && !fp32_weights) {
            std::vector<int8_t> q(weight.begin(), weight.end());
            wb.int8(q);
        } else {
            wb.fp32(weight);
        }
        if (bias)
            wb.raw(bias_v);
        if (int8()) {
            wb.raw(wscale).raw({bs});
            if (requant())
                wb.raw({ts});
        }
    }
};

// The padding actually applied to a w x h input: explicit amounts, or SAME from the sentinels.
void conv_pads(const ConvSpec &s, int w, int h, int *l, int *r, int *t, int *b)
{
    *l = *r = *t = *b = 0;
    if (s.pl > 0 || s.pr > 0 || s.pt > 0 || s.pb > 0) {
        *l = s.pl, *r = s.pr, *t = s.pt, *b = s.pb;
        return;
    }
    const bool h_same = s.is1d() ? s.pl == s.pr : s.pt == s.pl && s.pb == s.pl && s.pr == s.pl;
    if (!h_same || (s.pl != kSameUpper && s.pl != kSameLower))
        return;
    // A kernel extent below the stride asks for a negative total: no padding on that axis.
    const int kew = s.dw * (s.kw - 1) + 1, keh = s.dh * (s.kh - 1) + 1;
    const int wpad = std::max(0, kew + (w - 1) / s.sw * s.sw - w);
    const int hpad = std::max(0, keh + (h - 1) / s.sh * s.sh - h);
    const bool upper = s.pl == kSameUpper;
    *l = upper ? wpad / 2 : wpad - wpad / 2, *r = wpad - *l;
    *t = upper ? hpad / 2 : hpad - hpad / 2, *b = hpad - *t;
}

// Quantized value of an input: the product in float, as the format defines it.
double quantize_input(double x, float bs) { return sat8(round_half_away((float)x * bs)); }

// Tie of any value that an int8 layer rounds, found while computing the reference: such a
// case is drawn again (the format lets implementations round a tie either way).
struct Ties {
    bool hit = false;
    void check(double v)
    {
        if (tie_distance(v) < 2e-3)
            hit = true;
    }
};

// The convolution over an input as the layer reads it; false when the shape is invalid.
bool ref_conv(const ConvSpec &s, const Tensor &in, Tensor *out, Ties *ties)
{
    int W, H, C;
    bool vector_form = false;
    if (s.is1d()) {
        if (in.dims > 2)
            return false;
        W = in.w, H = 1, C = in.dims == 2 ? in.h : 1;
    } else {
        if (in.dims > 3)
            return false;
        vector_form = s.type == "Convolution" && in.dims == 1 && s.kw == 1 && s.kh == 1 &&
                      in.w == s.inch;
        W = vector_form ? 1 : in.w;
        H = in.dims >= 2 ? in.h : 1;
        C = vector_form ? in.w : in.dims == 3 ? in.c : 1;
    }
    if (C != s.inch)
        return false;
    int l = 0, r = 0, t = 0, b = 0;
    if (!vector_form)
        conv_pads(s, W, H, &l, &r, &t, &b);
    const int Wp = W + l + r, Hp = H + t + b;
    const int kew = s.dw * (s.kw - 1) + 1, keh = s.dh * (s.kh - 1) + 1;
    if (Wp < kew || Hp < keh)
        return false;
    const int outw = (Wp - kew) / s.sw + 1, outh = (Hp - keh) / s.sh + 1;

    // The padded input; int8 layers quantize first and pad with the truncated pad value.
    std::vector<double> xp((size_t)Wp * Hp * C);
    const double pv = s.int8() ? std::max(-128.0, std::min(127.0, std::trunc((double)s.pad_value)))
                               : (double)s.pad_value;
    for (int q = 0; q < C; q++)
        for (int y = 0; y < Hp; y++)
            for (int x = 0; x < Wp; x++) {
                const int iy = y - t, ix = x - l;
                double v = pv;
                if (iy >= 0 && iy < H && ix >= 0 && ix < W) {
                    v = in.v[((size_t)q * H + iy) * W + ix];
                    if (s.int8() && !in.int8) {
                        ties->check((float)v * s.bs);
                        v = quantize_input(v, s.bs);
                    }
                }
                xp[((size_t)q * Hp + y) * Wp + x] = v;
            }

    if (vector_form)
        out->shape(1, s.num_output);
    else if (s.is1d())
        out->shape(2, outw, s.num_output);
    else
        out->shape(3, outw, outh, s.num_output);
    out->int8 = s.requant();
    const int ig = s.ig(), og = s.num_output / s.group;
    for (int o = 0; o < s.num_output; o++) {
        const int g = o / og;
        const double bias = s.bias ? s.bias_v[o] : 0.0;
        for (int oy = 0; oy < outh; oy++)
            for (int ox = 0; ox < outw; ox++) {
                double acc = s.int8() ? 0.0 : bias;
                for (int q = 0; q < ig; q++)
                    for (int ky = 0; ky < s.kh; ky++)
                        for (int kx = 0; kx < s.kw; kx++)
                            acc += xp[((size_t)(g * ig + q) * Hp + oy * s.sh + ky * s.dh) * Wp +
                                      ox * s.sw + kx * s.dw] *
                                   s.weight[(((size_t)o * ig + q) * s.kh + ky) * s.kw + kx];
                double y = acc;
                if (s.int8()) {
                    const float ws = s.scale_of(o);
                    const float f = ws == 0.f ? 0.f : 1.f / (s.bs * ws);
                    y = (float)acc * f + (float)bias;
                }
                out->scale = std::max(out->scale, std::fabs(y));
                y = s.act(y);
                if (s.requant()) {
                    ties->check(y * s.ts);
                    y = sat8(round_half_away(y * s.ts));
                }
                out->v[((size_t)o * outh + oy) * outw + ox] = y;
            }
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// Deconvolution.

struct DeconvSpec {
    int num_output = 1, inch = 1, kw = 1, kh = 1, dw = 1, dh = 1, sw = 1, sh = 1;
    int pl = 0, pr = 0, pt = 0, pb = 0, opr = 0, opb = 0, outw = 0, outh = 0;
    bool bias = false;
    Act act;
    std::vector<float> weight, bias_v; // weight [o][inch][kh][kw]

    std::string params() const
    {
        std::string s = "0=" + std::to_string(num_output) + " 1=" + std::to_string(kw) +
                        " 11=" + std::to_string(kh) + " 2=" + std::to_string(dw) + " 12=" +
                        std::to_string(dh) + " 3=" + std::to_string(sw) + " 13=" +
                        std::to_string(sh) + " 4=" + std::to_string(pl) + " 15=" +
                        std::to_string(pr) + " 14=" + std::to_string(pt) + " 16=" +
                        std::to_string(pb) + " 18=" + std::to_string(opr) + " 19=" +
                        std::to_string(opb) + " 5=" + std::to_string(bias ? 1 : 0) + " 6=" +
                        std::to_string(weight.size());
        if (outw)
            s += " 20=" + std::to_string(outw) + " 21=" + std::to_string(outh);
        return s + act.params();
    }
    void weights(Weights &wb) const
    {
        wb.fp32(weight);
        if (bias)
            wb.raw(bias_v);
    }
};

bool ref_deconv(const DeconvSpec &s, const Tensor &in, Tensor *out)
{
    if (in.dims > 3)
        return false;
    const int W = in.w, H = in.dims >= 2 ? in.h : 1, C = in.dims == 3 ? in.c : 1;
    if (C != s.inch)
        return false;
    const int kew = s.dw * (s.kw - 1) + 1, keh = s.dh * (s.kh - 1) + 1;
    const int FW = (W - 1) * s.sw + kew + s.opr, FH = (H - 1) * s.sh + keh + s.opb;
    std::vector<double> full((size_t)FW * FH * s.num_output);
    for (int p = 0; p < s.num_output; p++) {
        double *fp = full.data() + (size_t)FW * FH * p;
        std::fill(fp, fp + (size_t)FW * FH, s.bias ? s.bias_v[p] : 0.0);
        for (int q = 0; q < C; q++)
            for (int i = 0; i < H; i++)
                for (int j = 0; j < W; j++)
                    for (int ky = 0; ky < s.kh; ky++)
                        for (int kx = 0; kx < s.kw; kx++)
                            fp[(size_t)(i * s.sh + ky * s.dh) * FW + j * s.sw + kx * s.dw] +=
                                in.v[((size_t)q * H + i) * W + j] *
                                s.weight[(((size_t)p * C + q) * s.kh + ky) * s.kw + kx];
    }
    int cl = 0, cr = 0, ct = 0, cb = 0;
    if (s.pl > 0 || s.pr > 0 || s.pt > 0 || s.pb > 0) {
        cl = s.pl, cr = s.pr, ct = s.pt, cb = s.pb;
    } else if (s.outw > 0 && s.outh > 0) {
        const int wcut = FW - s.outw, hcut = FH - s.outh;
        if (wcut < 0 || hcut < 0)
            return false;
        if (s.pl == kSameUpper)
            cl = wcut / 2, cr = wcut - cl, ct = hcut / 2, cb = hcut - ct;
        else if (s.pl == kSameLower)
            cr = wcut / 2, cl = wcut - cr, cb = hcut / 2, ct = hcut - cb;
        else
            return false; // ncnn produces no output
    }
    const int ow = FW - cl - cr, oh = FH - ct - cb;
    if (ow <= 0 || oh <= 0)
        return false;
    out->shape(3, ow, oh, s.num_output);
    for (int p = 0; p < s.num_output; p++)
        for (int y = 0; y < oh; y++)
            for (int x = 0; x < ow; x++) {
                const double v = full[((size_t)p * FH + y + ct) * FW + x + cl];
                out->scale = std::max(out->scale, std::fabs(v));
                out->v[((size_t)p * oh + y) * ow + x] = s.act(v);
            }
    return true;
}

// ---------------------------------------------------------------------------------------------
// InnerProduct.

struct IpSpec {
    int num_output = 1, num_input = 1;
    bool bias = false;
    Act act;
    bool int8 = false;
    std::vector<float> weight, bias_v, wscale; // weight [o][num_input]
    float bs = 1;

    std::string params() const
    {
        return "0=" + std::to_string(num_output) + " 1=" + std::to_string(bias ? 1 : 0) + " 2=" +
               std::to_string(weight.size()) + (int8 ? " 8=2" : "") + act.params();
    }
    void weights(Weights &wb) const
    {
        if (int8)
            wb.int8(std::vector<int8_t>(weight.begin(), weight.end()));
        else
            wb.fp32(weight);
        if (bias)
            wb.raw(bias_v);
        if (int8)
            wb.raw(wscale).raw({bs});
    }
};

bool ref_ip(const IpSpec &s, const Tensor &in, Tensor *out, Ties *ties)
{
    const bool per_row = in.dims == 2 && in.w == s.num_input;
    if (!per_row && in.v.size() != (size_t)s.num_input)
        return false;
    const int rows = per_row ? in.h : 1;
    if (per_row)
        out->shape(2, s.num_output, rows);
    else
        out->shape(1, s.num_output);
    for (int r = 0; r < rows; r++)
        for (int p = 0; p < s.num_output; p++) {
            const double bias = s.bias ? s.bias_v[p] : 0.0;
            double acc = s.int8 ? 0.0 : bias;
            for (int k = 0; k < s.num_input; k++) {
                double x = in.v[(size_t)r * s.num_input + k];
                if (s.int8) {
                    ties->check((float)x * s.bs);
                    x = quantize_input(x, s.bs);
                }
                acc += x * s.weight[(size_t)p * s.num_input + k];
            }
            double y = acc;
            if (s.int8) {
                const float ws = s.wscale[p];
                y = (float)acc * (ws == 0.f ? 0.f : 1.f / (s.bs * ws)) + (float)bias;
            }
            out->scale = std::max(out->scale, std::fabs(y));
            out->v[(size_t)r * s.num_output + p] = s.act(y);
        }
    return true;
}

// ---------------------------------------------------------------------------------------------
// Pooling and Pooling1D.

struct PoolSpec {
    bool one_d = false;
    int type = 0, kw = 1, kh = 1, sw = 1, sh = 1, pl = 0, pr = 0, pt = 0, pb = 0;
    int global = 0, pad_mode = 0, include_pad = 0, adaptive = 0, out_w = 0, out_h = 0;

    std::string params() const
    {
        std::string s = "0=" + std::to_string(type) + " 1=" + std::to_string(kw) + " 2=" +
                        std::to_string(sw) + " 3=" + std::to_string(pl) + " 14=" +
                        std::to_string(pr) + " 4=" + std::to_string(global) + " 5=" +
                        std::to_string(pad_mode) + " 6=" + std::to_string(include_pad) +
                        " 7=" + std::to_string(adaptive) + " 8=" + std::to_string(out_w);
        if (!one_d)
            s += " 11=" + std::to_string(kh) + " 12=" + std::to_string(sh) + " 13=" +
                 std::to_string(pt) + " 15=" + std::to_string(pb) + " 18=" + std::to_string(out_h);
        return s;
    }
};

// Pools the planes of a [W, H, C] input into out (shaped by the caller's rank rules).
bool ref_pool_planes(const PoolSpec &s, int W, int H, int C, const std::vector<double> &in,
                     int *ow, int *oh, std::vector<double> *out)
{
    const bool is_max = s.type == 0;
    if (s.adaptive) {
        const int OW = s.out_w == kSameUpper ? W : s.out_w, OH = s.out_h == kSameUpper ? H : s.out_h;
        *ow = OW, *oh = OH;
        out->assign((size_t)OW * OH * C, 0);
        for (int q = 0; q < C; q++)
            for (int i = 0; i < OH; i++)
                for (int j = 0; j < OW; j++) {
                    const int y0 = H * i / OH, y1 = (H * (i + 1) + OH - 1) / OH;
                    const int x0 = W * j / OW, x1 = (W * (j + 1) + OW - 1) / OW;
                    double m = -DBL_MAX, sum = 0;
                    for (int y = y0; y < y1; y++)
                        for (int x = x0; x < x1; x++) {
                            const double v = in[((size_t)q * H + y) * W + x];
                            m = std::max(m, v);
                            sum += v;
                        }
                    (*out)[((size_t)q * OH + i) * OW + j] = is_max ? m : sum / (y1 - y0) / (x1 - x0);
                }
        return true;
    }
    int l, r, t, b, wtail = 0, htail = 0;
    if (s.pad_mode == 2 || s.pad_mode == 3) {
        const int wpad = std::max(0, s.kw + (W - 1) / s.sw * s.sw - W);
        const int hpad = std::max(0, s.kh + (H - 1) / s.sh * s.sh - H);
        l = s.pad_mode == 2 ? wpad / 2 : wpad - wpad / 2, r = wpad - l;
        t = s.pad_mode == 2 ? hpad / 2 : hpad - hpad / 2, b = hpad - t;
    } else {
        l = s.pl, r = s.pr, t = s.pt, b = s.pb;
        if (s.pad_mode == 0) {
            const int rw = (W + s.pl + s.pr - s.kw) % s.sw, rh = (H + s.pt + s.pb - s.kh) % s.sh;
            wtail = rw > 0 ? s.sw - rw : 0;
            htail = rh > 0 ? s.sh - rh : 0;
        }
    }
    const int Wp = W + l + r + wtail, Hp = H + t + b + htail;
    if (Wp < s.kw || Hp < s.kh)
        return false;
    const int OW = (Wp - s.kw) / s.sw + 1, OH = (Hp - s.kh) / s.sh + 1;
    *ow = OW, *oh = OH;
    out->assign((size_t)OW * OH * C, 0);
    for (int q = 0; q < C; q++)
        for (int i = 0; i < OH; i++)
            for (int j = 0; j < OW; j++) {
                double m = -FLT_MAX, sum = 0;
                int count = 0;
                for (int ky = 0; ky < s.kh; ky++)
                    for (int kx = 0; kx < s.kw; kx++) {
                        const int py = i * s.sh + ky, px = j * s.sw + kx;
                        const int y = py - t, x = px - l;
                        const bool inside = y >= 0 && y < H && x >= 0 && x < W;
                        const double v = inside ? in[((size_t)q * H + y) * W + x]
                                                : is_max ? -FLT_MAX : 0.0;
                        m = std::max(m, v);
                        // An excluding average sums and counts only the cells inside the
                        // parameter pads and the tail.
                        const bool counted = py >= s.pt && py < Hp - s.pb - htail &&
                                             px >= s.pl && px < Wp - s.pr - wtail;
                        if (s.include_pad || counted)
                            sum += v;
                        count += counted;
                    }
                double v = m;
                if (!is_max)
                    v = s.include_pad ? sum / (s.kw * s.kh) : count ? sum / count : NAN;
                (*out)[((size_t)q * OH + i) * OW + j] = v;
            }
    return true;
}

bool ref_pool(const PoolSpec &s, const Tensor &in, Tensor *out)
{
    // Pooling1D pools every row as a plane one cell high; Pooling every channel.
    const int W = in.w, H = s.one_d ? 1 : in.h, C = s.one_d ? (in.dims == 2 ? in.h : 1)
                                                            : (in.dims == 3 ? in.c : 1);
    if (s.global) {
        out->shape(1, C);
        for (int q = 0; q < C; q++) {
            double m = -DBL_MAX, sum = 0;
            for (int i = 0; i < W * H; i++) {
                m = std::max(m, in.v[(size_t)q * W * H + i]);
                sum += in.v[(size_t)q * W * H + i];
            }
            out->v[q] = s.type == 0 ? m : sum / (W * H);
        }
        return true;
    }
    int ow, oh;
    std::vector<double> v;
    if (!ref_pool_planes(s, W, H, C, in.v, &ow, &oh, &v))
        return false;
    if (s.one_d)
        out->shape(2, ow, C);
    else
        out->shape(3, ow, oh, C);
    out->v = v;
    return true;
}

// ---------------------------------------------------------------------------------------------
// One case: a model of one or two layers under test after an Input, its input and the plain
// loops' result.

struct Case {
    std::string what;      // the case in words, for messages
    std::string param;     // the .param text
    Weights bin;
    Tensor input;
    bool valid = true;     // the plain loops accept the shapes
    Tensor want;
    double tol = 1e-4;     // relative to max(1, largest finite |expected|)
    std::vector<int> tested; // indexes of the layers under test in the Net
    std::vector<bool> tested_int8;
    bool int8_dot = false; // quantized layers load on the int8 dot-product kernel
};

std::string input_line(const Tensor &t)
{
    std::string s = "Input in 0 1 data 0=" + std::to_string(t.w);
    if (t.dims >= 2)
        s += " 1=" + std::to_string(t.h);
    if (t.dims >= 3)
        s += " 2=" + std::to_string(t.c);
    return s + "\n";
}

// Random input values: floats in [-2, 2), or for an int8 layer values whose product with the
// bottom scale lies well away from a rounding tie (some beyond the int8 range).
Tensor random_input(Rng &r, int dims, int w, int h, int c, const float *int8_scale)
{
    Tensor t;
    t.shape(dims, w, dims >= 2 ? h : 1, dims >= 3 ? c : 1);
    for (double &v : t.v) {
        if (int8_scale)
            v = (float)((r.uni(-135, 135) + r.unif(-0.4f, 0.4f)) / *int8_scale);
        else
            v = r.unif(-2.f, 2.f);
    }
    return t;
}

// A rank and sizes for an input, the smaller sizes more often, 1 included.
void random_shape(Rng &r, int max_side, int *dims, int *w, int *h)
{
    *dims = r.chance(0.15) ? 1 : r.chance(0.2) ? 2 : 3;
    *w = r.chance(0.15) ? 1 : r.uni(1, max_side);
    *h = *dims == 1 ? 1 : r.chance(0.15) ? 1 : r.uni(1, max_side);
}

// Padding parameters: none, symmetric, asymmetric, SAME upper or lower, or a sentinel on some
// sides only (which pads nothing).
void random_conv_pads(Rng &r, ConvSpec &s)
{
    switch (r.uni(0, 5)) {
    case 0:
        s.pl = s.pr = s.pt = s.pb = 0;
        break;
    case 1:
        s.pl = s.pr = s.pt = s.pb = r.uni(1, 3);
        break;
    case 2:
        s.pl = r.uni(0, 3), s.pr = r.uni(0, 3), s.pt = r.uni(0, 3), s.pb = r.uni(0, 3);
        break;
    case 3:
        s.pl = s.pr = s.pt = s.pb = kSameUpper;
        break;
    case 4:
        s.pl = s.pr = s.pt = s.pb = kSameLower;
        break;
    default:
        s.pl = r.pick({kSameUpper, kSameLower, 0}), s.pr = r.pick({kSameUpper, 0});
        s.pt = r.pick({kSameLower, 0}), s.pb = 0;
        break;
    }
    if (s.is1d()) {
        s.pt = s.pb = 0;
        if (s.pl < 0 && r.chance(0.8))
            s.pr = s.pl;
    }
    s.pad_value = r.chance(0.7) ? 0.f : r.pick({0.5f, -1.25f, 2.f});
}

// Fills weights, bias and scales of a spec whose sizes are set.
void fill_conv(Rng &r, ConvSpec &s)
{
    const size_t n = (size_t)s.num_output * s.ig() * s.kh * s.kw;
    s.weight.resize(n);
    s.bias_v.clear();
    if (s.bias)
        for (int o = 0; o < s.num_output; o++)
            s.bias_v.push_back(r.unif(-1.f, 1.f));
    if (!s.int8()) {
        for (float &w : s.weight)
            w = r.unif(-1.f, 1.f);
        return;
    }
    s.bs = r.unif(20.f, 60.f);
    s.wscale.assign(s.scale_count(), 0.f);
    for (float &w : s.wscale)
        w = r.chance(0.03) ? 0.f : r.unif(50.f, 150.f);
    s.fp32_weights = r.chance(0.3);
    for (float &w : s.weight)
        w = (float)r.uni(-127, 127);
    if (s.fp32_weights) {
        // Real weights that quantize, well away from ties, to the integers above.
        const int kg = s.ig() * s.kh * s.kw;
        for (size_t i = 0; i < n; i++) {
            const float sc = s.scale_of((int)(i / kg));
            if (sc == 0.f) {
                s.weight[i] = 0.f; // every weight of the channel quantizes to 0
                continue;
            }
            s.weight[i] = (float)((s.weight[i] + r.unif(-0.3f, 0.3f)) / sc);
        }
    }
}

// The integer weights a spec's layer computes with.
ConvSpec quantized(const ConvSpec &s)
{
    ConvSpec q = s;
    if (s.int8() && s.fp32_weights) {
        const int kg = s.ig() * s.kh * s.kw;
        for (size_t i = 0; i < s.weight.size(); i++)
            q.weight[i] = (float)sat8(round_half_away(s.weight[i] * s.scale_of((int)(i / kg))));
    }
    return q;
}

// Chooses the top scale of a requantizing layer from its output range; false when no scale
// leaves every output away from a tie.
bool choose_top_scale(Rng &r, ConvSpec &s, const Tensor &in)
{
    for (int attempt = 0; attempt < 20; attempt++) {
        s.ts = 1.f;
        ConvSpec probe = quantized(s);
        probe.int8_term = s.int8_term % 100; // the float output
        Tensor y;
        Ties ties;
        if (!ref_conv(probe, in, &y, &ties))
            return true; // invalid shapes: refused before any output
        double m = 1e-3;
        for (double v : y.v)
            m = std::max(m, std::fabs(v));
        s.ts = (float)(100.0 / m * r.unif(0.6f, 1.4f));
        ConvSpec check = quantized(s);
        Tensor out;
        Ties t2;
        ref_conv(check, in, &out, &t2);
        if (!t2.hit)
            return true;
    }
    return false;
}

enum Family {
    kAnyConv,
    kWinograd,
    kDirect3x3,
    kDepthwise,
    kStridedManyOutputs,
    kDeep,
    kVector,
    kConv1D,
    kDeconv,
    kInnerProduct,
    kPoolWindowed,
    kPoolTiled,
    kPoolGlobalAdaptive,
    kFamilies
};

// The sizes of a convolution of a family, on an input of the given shape (set here).
void random_conv(Rng &r, Family f, ConvSpec &s, int *dims, int *w, int *h)
{
    s = ConvSpec();
    random_shape(r, 9, dims, w, h);
    s.kw = r.uni(1, 4), s.kh = r.chance(0.7) ? s.kw : r.uni(1, 4);
    s.sw = r.chance(0.6) ? 1 : r.uni(2, 3), s.sh = r.chance(0.7) ? s.sw : r.uni(1, 3);
    s.dw = r.chance(0.8) ? 1 : r.uni(2, 3), s.dh = r.chance(0.7) ? s.dw : r.uni(1, 3);
    s.type = r.pick({"Convolution", "ConvolutionDepthWise", "Convolution1D"});
    s.inch = r.uni(1, 6), s.num_output = r.uni(1, 8);
    const bool int8_ok = s.type != "Convolution1D";
    s.int8_term = int8_ok && r.chance(0.35) ? 2 : 0;
    switch (f) {
    case kWinograd:
    case kDirect3x3:
        s.type = r.chance(0.8) ? "Convolution" : "ConvolutionDepthWise";
        s.kw = s.kh = 3, s.sw = s.sh = 1, s.dw = s.dh = 1, s.int8_term = 0;
        *dims = 3, *w = r.uni(1, 14), *h = r.uni(1, 14);
        if (f == kWinograd)
            s.inch = r.uni(16, 24), s.num_output = r.uni(8, 20);
        else
            s.inch = r.uni(1, 8), s.num_output = r.uni(1, 12);
        break;
    case kDepthwise:
        s.type = "ConvolutionDepthWise";
        s.inch = r.uni(1, 8);
        s.group = s.inch;
        s.num_output = s.inch * r.pick({1, 1, 2});
        if (r.chance(0.1))
            s.kw = s.kh = r.uni(5, 8); // wide kernels, and int8 sums past the exact depth below
        break;
    case kStridedManyOutputs:
        s.type = "Convolution";
        s.sw = r.uni(2, 3);
        s.inch = r.uni(1, 4);
        s.num_output = (int)tnn::gemm::kMr + r.uni(-4, 12);
        break;
    case kDeep:
        s.type = r.chance(0.8) ? "Convolution" : "Convolution1D";
        s.int8_term = s.type == "Convolution" && r.chance(0.5) ? 2 : 0;
        s.num_output = r.uni(1, 4);
        *w = r.uni(1, 4), *h = r.uni(1, 4);
        *dims = s.type == "Convolution1D" ? 2 : 3;
        if (r.chance(0.5)) {
            s.kw = s.kh = 1, s.sw = s.sh = 1, s.dw = s.dh = 1;
            s.inch = r.uni(1025, 1100);
        } else {
            s.inch = r.uni(115, 130);
        }
        break;
    case kVector:
        s.type = "Convolution";
        s.kw = s.kh = 1;
        *dims = 1, *w = r.uni(1, 40);
        s.inch = r.chance(0.8) ? *w : 1;
        if (r.chance(0.1))
            *w = s.inch = r.uni(1030, 1100); // beyond the packed depth
        break;
    case kConv1D:
        s.type = "Convolution1D";
        break;
    default:
        break;
    }
    if (s.is1d()) {
        s.kh = s.sh = s.dh = 1, s.int8_term = 0;
        if (*dims == 3)
            *dims = 2;
    }
    if (s.type == "ConvolutionDepthWise" && f != kDepthwise) {
        s.group = r.pick({1, 2, 3});
        s.inch = s.group * r.uni(1, 3);
        s.num_output = s.group * r.uni(1, 3);
    }
    if (s.int8() && r.chance(0.3))
        s.int8_term += 100; // requantized int8 output
    if (s.int8() && s.type == "ConvolutionDepthWise" && r.chance(0.5))
        s.int8_term = s.int8_term / 100 * 100 + 1; // one scale per group
    if (f != kVector)
        random_conv_pads(r, s);
    else if (r.chance(0.5))
        s.pl = s.pr = s.pt = s.pb = r.uni(1, 2); // padding that a vector form ignores
    s.bias = r.chance(0.7);
    s.act.random(r);
    // The input's channels are the weights' channels, except in the vector form.
    if (f != kVector) {
        if (s.is1d()) {
            *dims = s.inch > 1 || r.chance(0.5) ? 2 : 1;
            *h = s.inch;
        } else if (s.inch > 1) {
            *dims = 3;
        }
    }
}

// A model of one convolution layer whose spec is complete, on that input.
void conv_case(const ConvSpec &s, const Tensor &input, Case *c, Ties *ties)
{
    c->input = input;
    c->valid = ref_conv(quantized(s), c->input, &c->want, ties);
    c->what = s.type + " " + s.params();
    c->param = "7767517\n2 2\n" + input_line(c->input) + s.type + " conv0 1 1 data out " +
               s.params() + "\n";
    c->bin = Weights();
    s.weights(c->bin);
    c->tested = {1};
    c->tested_int8 = {s.int8()};
    c->tol = s.int8() ? 1e-3 : 1e-4;
}

// Writes a conv case, with a second int8 convolution after a requantizing one now and then.
bool make_conv_case(Rng &r, Family f, Case *c)
{
    ConvSpec s;
    int dims, w, h;
    random_conv(r, f, s, &dims, &w, &h);
    fill_conv(r, s);
    c->input = random_input(r, dims, w, h, s.is1d() ? 1 : s.inch, s.int8() ? &s.bs : nullptr);
    if (s.requant() && !choose_top_scale(r, s, c->input))
        return false;
    Ties ties;
    conv_case(s, c->input, c, &ties);
    const Tensor mid = c->want;
    if (c->valid && s.requant() && mid.dims == 3 && r.chance(0.4)) {
        // An int8 convolution takes the integers without quantizing them again.
        ConvSpec s2;
        s2.type = r.pick({"Convolution", "ConvolutionDepthWise"});
        s2.inch = mid.c;
        s2.group = s2.type == "ConvolutionDepthWise" ? s2.inch : 1;
        s2.num_output = s2.group * r.uni(1, 2);
        s2.kw = s2.kh = r.uni(1, 3);
        s2.int8_term = s2.type == "ConvolutionDepthWise" ? 1 : 2;
        random_conv_pads(r, s2);
        s2.bias = r.chance(0.5);
        s2.act.random(r);
        fill_conv(r, s2);
        s2.bs = s.ts; // the quantizer's convention: the producer's top scale
        s2.fp32_weights = false;
        for (float &v : s2.weight)
            v = (float)r.uni(-127, 127);
        c->valid = ref_conv(s2, mid, &c->want, &ties);
        c->param = "7767517\n3 3\n" + input_line(c->input) + s.type + " conv0 1 1 data mid " +
                   s.params() + "\n" + s2.type + " conv1 1 1 mid out " + s2.params() + "\n";
        s2.weights(c->bin);
        c->what += " | " + s2.type + " " + s2.params();
        c->tested = {1, 2};
        c->tested_int8 = {true, true};
    }
    return !ties.hit;
}

bool make_deconv_case(Rng &r, Case *c)
{
    DeconvSpec s;
    int dims, w, h;
    random_shape(r, 7, &dims, &w, &h);
    s.inch = dims == 3 ? r.uni(1, 5) : 1;
    s.num_output = r.uni(1, 6);
    s.kw = r.uni(1, 4), s.kh = r.chance(0.7) ? s.kw : r.uni(1, 4);
    s.sw = r.uni(1, 3), s.sh = r.chance(0.7) ? s.sw : r.uni(1, 3);
    s.dw = r.chance(0.8) ? 1 : 2, s.dh = r.chance(0.8) ? s.dw : r.uni(1, 2);
    switch (r.uni(0, 3)) {
    case 0:
        break;
    case 1:
        s.pl = s.pr = s.pt = s.pb = r.uni(1, 2);
        break;
    case 2:
        s.pl = r.uni(0, 2), s.pr = r.uni(0, 2), s.pt = r.uni(0, 2), s.pb = r.uni(0, 2);
        break;
    default:
        s.pl = s.pr = s.pt = s.pb = r.pick({kSameUpper, kSameLower});
        s.outw = r.uni(1, 2 * w + 2);
        s.outh = r.uni(1, 2 * h + 2);
        break;
    }
    if (r.chance(0.3))
        s.opr = r.uni(0, 2), s.opb = r.uni(0, 2);
    s.bias = r.chance(0.7);
    s.act.random(r);
    s.weight.resize((size_t)s.num_output * s.inch * s.kh * s.kw);
    for (float &v : s.weight)
        v = r.unif(-1.f, 1.f);
    for (int o = 0; s.bias && o < s.num_output; o++)
        s.bias_v.push_back(r.unif(-1.f, 1.f));
    c->input = random_input(r, dims, w, h, s.inch, nullptr);
    c->valid = ref_deconv(s, c->input, &c->want);
    c->what = "Deconvolution " + s.params();
    c->tested_int8 = {false};
    c->param = "7767517\n2 2\n" + input_line(c->input) + "Deconvolution d 1 1 data out " +
               s.params() + "\n";
    s.weights(c->bin);
    c->tested = {1};
    return true;
}

bool make_ip_case(Rng &r, Case *c)
{
    IpSpec s;
    s.int8 = r.chance(0.4);
    s.num_output = r.uni(1, 12);
    int dims = r.uni(1, 3), w = r.uni(1, 8), h = r.uni(1, 4), ch = r.uni(1, 3);
    if (r.chance(0.15)) // int8 sums past the exact depth, and deep fp32 panels
        dims = 1, w = r.uni(1041, 1200);
    if (dims == 1)
        h = ch = 1;
    if (dims == 2)
        ch = 1;
    s.num_input = dims == 2 && r.chance(0.5) ? w : w * h * ch;
    s.bias = r.chance(0.7);
    s.act.random(r);
    s.weight.resize((size_t)s.num_output * s.num_input);
    if (s.int8) {
        s.bs = r.unif(20.f, 60.f);
        for (float &v : s.weight)
            v = (float)r.uni(-127, 127);
        for (int o = 0; o < s.num_output; o++)
            s.wscale.push_back(r.unif(50.f, 150.f));
    } else {
        for (float &v : s.weight)
            v = r.unif(-1.f, 1.f);
    }
    for (int o = 0; s.bias && o < s.num_output; o++)
        s.bias_v.push_back(r.unif(-1.f, 1.f));
    c->input = random_input(r, dims, w, h, ch, s.int8 ? &s.bs : nullptr);
    Ties ties;
    c->valid = ref_ip(s, c->input, &c->want, &ties);
    if (ties.hit)
        return false;
    c->tol = s.int8 ? 1e-3 : 1e-4;
    c->what = "InnerProduct " + s.params();
    c->tested_int8 = {s.int8};
    c->param = "7767517\n2 2\n" + input_line(c->input) + "InnerProduct ip 1 1 data out " +
               s.params() + "\n";
    s.weights(c->bin);
    c->tested = {1};
    return true;
}

void pool_case(const PoolSpec &s, const Tensor &input, Case *c)
{
    c->input = input;
    c->valid = ref_pool(s, c->input, &c->want);
    const std::string type = s.one_d ? "Pooling1D" : "Pooling";
    c->what = type + " " + s.params();
    c->tested_int8 = {false};
    c->param = "7767517\n2 2\n" + input_line(c->input) + type + " p 1 1 data out " +
               s.params() + "\n";
    c->tested = {1};
}

bool make_pool_case(Rng &r, Family f, Case *c)
{
    PoolSpec s;
    s.one_d = r.chance(0.3);
    s.type = r.uni(0, 1);
    int dims, w, h, ch = r.uni(1, 3);
    random_shape(r, 10, &dims, &w, &h);
    if (s.one_d) {
        dims = r.chance(0.2) ? 1 : 2;
        h = dims == 2 ? h : 1;
    } else if (dims == 1) {
        dims = 2, h = r.uni(1, 10);
    }
    if (dims < 3)
        ch = 1;
    s.kw = r.uni(1, 4), s.kh = s.one_d ? 1 : r.chance(0.7) ? s.kw : r.uni(1, 4);
    s.sw = r.uni(1, 3), s.sh = s.one_d ? 1 : r.chance(0.7) ? s.sw : r.uni(1, 3);
    s.pad_mode = r.uni(0, 3);
    s.include_pad = r.uni(0, 1);
    if (r.chance(0.5)) {
        s.pl = r.uni(0, 2), s.pr = r.chance(0.5) ? s.pl : r.uni(0, 2);
        if (!s.one_d)
            s.pt = r.chance(0.5) ? s.pl : r.uni(0, 2), s.pb = r.chance(0.5) ? s.pt : r.uni(0, 2);
    }
    if (f == kPoolTiled) {
        // Windows that tile the input without padding: the pooling's fast forms.
        s.pl = s.pr = s.pt = s.pb = 0;
        s.pad_mode = 1;
        s.sw = r.uni(1, 3), s.kw = r.uni(1, s.sw);
        if (!s.one_d)
            s.sh = r.uni(1, 3), s.kh = r.chance(0.3) ? 1 : r.uni(1, s.sh);
        if (r.chance(0.3) && !s.one_d)
            s.kw = s.kh = s.sw = s.sh = 2;
        w = s.sw * r.uni(1, 5);
        if (dims >= 2 && !s.one_d)
            h = s.sh * r.uni(1, 5);
    } else if (f == kPoolGlobalAdaptive) {
        if (r.chance(0.3)) {
            s.global = 1;
        } else {
            s.adaptive = 1;
            s.out_w = r.chance(0.1) && !s.one_d ? kSameUpper : r.uni(1, 12);
            s.out_h = s.one_d ? 0 : r.chance(0.1) ? kSameUpper : r.uni(1, 12);
        }
    }
    pool_case(s, random_input(r, dims, w, h, ch, nullptr), c);
    return true;
}

bool make_case(Rng &r, Family f, Case *c)
{
    switch (f) {
    case kDeconv:
        return make_deconv_case(r, c);
    case kInnerProduct:
        return make_ip_case(r, c);
    case kPoolWindowed:
    case kPoolTiled:
    case kPoolGlobalAdaptive:
        return make_pool_case(r, f, c);
    default:
        return make_conv_case(r, f, c);
    }
}

// "" when the extracted blob matches the plain loops, else what differs.
std::string compare(const tnn::Mat &got, const Case &c)
{
    const Tensor &e = c.want;
    if (got.dims != e.dims || got.w != e.w || got.h != e.h || got.c != e.c)
        return "shape " + std::to_string(got.dims) + ":" + std::to_string(got.w) + "x" +
               std::to_string(got.h) + "x" + std::to_string(got.c) + ", expected " +
               std::to_string(e.dims) + ":" + std::to_string(e.w) + "x" + std::to_string(e.h) +
               "x" + std::to_string(e.c);
    double scale = std::max(1.0, e.int8 ? 0.0 : e.scale);
    for (double v : e.v)
        if (std::isfinite(v) && std::fabs(v) < 1e30)
            scale = std::max(scale, std::fabs(v));
    const float *g = got.data();
    for (size_t i = 0; i < e.v.size(); i++) {
        const double want = e.v[i], have = g[i];
        const bool ok = std::isnan(want) ? std::isnan(have)
                        : std::fabs(want) >= 1e30 ? have == (float)want
                                                  : std::fabs(have - want) <= c.tol * scale;
        if (!ok)
            return "element " + std::to_string(i) + " is " + std::to_string(have) +
                   ", expected " + std::to_string(want);
    }
    return "";
}

// What one case ran: the loop of each layer under test, as (type, "path int8|fp32"), or the
// reason the model was refused.
struct Ran {
    std::vector<std::pair<std::string, std::string>> loops;
    bool refused = false;
    std::string why;

    std::string str() const
    {
        std::string s = refused ? "refused: " + why : "";
        for (const auto &l : loops)
            s += (s.empty() ? "" : ", ") + l.first + " " + l.second;
        return s;
    }
};

// Loads the case's model and runs it: "" when it is refused exactly where the plain loops
// find it invalid, or matches their result; else what went wrong.
std::string check_case(const Case &c, Ran *ran)
{
    struct DotChoice {
        bool saved = tnn::int8dot::enabled();
        ~DotChoice() { tnn::int8dot::set_enabled(saved); }
    } restore;
    tnn::int8dot::set_enabled(c.int8_dot);
    tnn::Net net;
    if (net.load_param_text(c.param.data(), c.param.size()) != 0)
        return "the param text is refused: " + net.error();
    if (net.load_model_data(c.bin.bytes.data(), c.bin.bytes.size()) != 0) {
        ran->refused = true;
        ran->why = net.error();
        if (net.error().empty())
            return "refused without a message";
        return c.valid ? "refused: " + net.error() : "";
    }
    if (!c.valid)
        return "loads a shape that the plain loops find invalid";
    tnn::Mat in;
    const Tensor &t = c.input;
    if (!in.create_shape(t.dims, t.w, t.h, 1, t.c, 4))
        return "no input";
    for (size_t k = 0; k < t.v.size(); k++)
        in.data()[k] = (float)t.v[k];
    tnn::Mat out;
    if (net.input("data", in) != 0 || net.extract("out", out) != 0)
        return "fails: " + net.error();
    for (size_t k = 0; k < c.tested.size(); k++) {
        const tnn::Layer &l = net.layer(c.tested[k]);
        ran->loops.emplace_back(l.type, std::string(l.path()) + (c.tested_int8[k] ? " int8" : " fp32"));
    }
    return compare(out, c);
}

std::string describe(const Case &c)
{
    return c.what + " on " + std::to_string(c.input.w) + "x" + std::to_string(c.input.h) + "x" +
           std::to_string(c.input.c) + " (dims " + std::to_string(c.input.dims) + ")";
}

TEST(ConvPaths, EveryLoopMatchesPlainLoopsOnRandomShapes)
{
    const int cases = env_int("TOVIK_CONV_PATHS_CASES", kDefaultCases);
    const uint32_t seed = (uint32_t)env_int("TOVIK_CONV_PATHS_SEED", 20261215);
    const bool verbose = env_int("TOVIK_CONV_PATHS_VERBOSE", 0) != 0;
    Rng r(seed);
    // Per layer type, the loops it ran ("name int8" or "name fp32") and how often.
    std::map<std::string, std::map<std::string, int>> reached;
    int refused_count = 0, failures = 0;
    for (int i = 0; i < cases && failures < 10; i++) {
        Case c;
        const Family f = (Family)(i % kFamilies);
        while (!make_case(r, f, &c))
            c = Case();
        const bool quantized = std::find(c.tested_int8.begin(), c.tested_int8.end(), true) !=
                               c.tested_int8.end();
        for (int dot = 0; dot <= (quantized ? 1 : 0); dot++) {
            c.int8_dot = dot;
            Ran ran;
            const std::string diff = check_case(c, &ran);
            const std::string where = "case " + std::to_string(i) + (dot ? " on int8 dot products" : "") +
                                      " (seed " + std::to_string(seed) + "): " + describe(c);
            if (verbose)
                std::printf("%s: %s\n", where.c_str(), ran.str().c_str());
            if (!diff.empty()) {
                ADD_FAILURE() << where << " [" << ran.str() << "]: " << diff;
                failures++;
            }
            refused_count += ran.refused && !dot;
            for (const auto &l : ran.loops)
                reached[l.first][l.second]++;
        }
    }

    // Which loop each layer type ran, and how often.
    std::printf("%d cases, %d refused at load\n", cases, refused_count);
    for (const auto &t : reached)
        for (const auto &p : t.second)
            std::printf("  %-22s %-22s %6d\n", t.first.c_str(), p.first.c_str(), p.second);

    // Every loop a layer type names is reached by some type sharing its list (the types of one
    // engine share it), and every loop run is one of those named.
    std::map<std::vector<std::string>, std::set<std::string>> by_list;
    for (const auto &t : reached) {
        std::unique_ptr<tnn::Layer> l(tnn::create_layer(t.first));
        ASSERT_NE(l, nullptr);
        const std::vector<const char *> list = l->paths();
        const std::vector<std::string> names(list.begin(), list.end());
        std::set<std::string> &ran = by_list[names];
        for (const auto &p : t.second) {
            const std::string name = p.first.substr(0, p.first.rfind(' '));
            ran.insert(name);
            if (!names.empty()) {
                EXPECT_NE(std::find(names.begin(), names.end(), name), names.end())
                    << t.first << " ran a loop it does not name: " << name;
            }
        }
    }
    for (const auto &b : by_list)
        for (const std::string &name : b.first)
            EXPECT_TRUE(b.second.count(name)) << "no case reached the loop " << name;
    for (const char *type : {"Convolution", "ConvolutionDepthWise", "Convolution1D",
                             "Deconvolution", "InnerProduct", "Pooling", "Pooling1D"})
        EXPECT_TRUE(reached.count(type)) << "no case ran " << type;
}

// Shapes on which a loop once went wrong, through the same check.
TEST(ConvPaths, ShapesThatOnceWentWrong)
{
    Rng r(7);
    auto input = [&](int dims, int w, int h, int c, const float *bs = nullptr) {
        return random_input(r, dims, w, h, c, bs);
    };
    std::vector<Case> cases;
    auto conv = [&](ConvSpec s, int dims, int w, int h, int c) {
        fill_conv(r, s);
        Case k;
        Ties ties;
        conv_case(s, input(dims, w, h, c, s.int8() ? &s.bs : nullptr), &k, &ties);
        cases.push_back(k);
    };
    auto pool = [&](const PoolSpec &s, int dims, int w, int h, int c) {
        Case k;
        pool_case(s, input(dims, w, h, c), &k);
        cases.push_back(k);
    };
    {
        // A 1x1 kernel on a vector as long as its input channels is fully connected: padding
        // once grew its output past the vector allocated for it.
        ConvSpec s;
        s.num_output = 7, s.inch = 30, s.pl = s.pr = s.pt = s.pb = 1, s.act.type = 1;
        conv(s, 1, 30, 1, 1);
        s.int8_term = 2, s.bias = true, s.pl = s.pr = s.pt = s.pb = kSameUpper;
        conv(s, 1, 30, 1, 1);
        // A vector of another length is a row of one channel, as for larger kernels.
        s = ConvSpec();
        s.num_output = 3, s.inch = 1, s.pl = s.pr = s.pt = s.pb = 1;
        conv(s, 1, 5, 1, 1);
    }
    {
        // SAME windows wider than the input once reduced columns past its rows.
        PoolSpec s;
        s.kw = s.kh = 2, s.sw = s.sh = 3, s.pad_mode = 2, s.include_pad = 1;
        pool(s, 2, 1, 6, 1);
        s = PoolSpec();
        s.one_d = true, s.type = 1, s.kw = 3, s.sw = 3, s.pad_mode = 2, s.include_pad = 1;
        pool(s, 2, 2, 2, 1);
        // SAME padding of nothing, with pads that exclude input cells from an average: the
        // tiling windows once counted them.
        s = PoolSpec();
        s.type = 1, s.kw = s.kh = s.sw = s.sh = 2, s.pl = s.pr = s.pt = s.pb = 2, s.pad_mode = 3;
        pool(s, 3, 2, 2, 3);
        s = PoolSpec();
        s.one_d = true, s.type = 1, s.kw = 1, s.sw = 2, s.pl = 2, s.pr = 0, s.pad_mode = 3;
        pool(s, 2, 10, 7, 1);
        // A stride near the int range once overflowed the first window inside the input.
        s = PoolSpec();
        s.one_d = true, s.type = 1, s.kw = 4, s.sw = 2147483647, s.pad_mode = 3;
        pool(s, 2, 3, 4, 1);
    }
    for (const Case &c : cases) {
        Ran ran;
        EXPECT_EQ(check_case(c, &ran), "") << describe(c) << " [" << ran.str() << "]";
        EXPECT_FALSE(ran.refused) << describe(c);
    }
}

} // namespace
