// The int8 dot-product kernel and the quantized layers that run on it (and on the float paths
// that serve where the kernel has no dot-product instructions), against plain loops:
// the kernel on every tile edge (rows and columns that leave partial tiles, windows that
// overlap or sit at odd offsets, extreme values at the deepest sum it accepts), and the
// quantized convolution and InnerProduct on shapes that exercise the repacking (input
// channels that do not fill a lane group, strides, dilation, padding with a pad value,
// requantized output, int8 input).
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "platform/nn/int8_dot.h"
#include "platform/nn/quantize.h"
#include "tests/platform/nn/layer_fixture.h"

namespace {

using nn_fixture::make_layer;
using nn_fixture::run_layer;
using nn_fixture::Weights;
using tnn::Mat;
namespace int8dot = tnn::int8dot;

struct DotCase {
    int rows, cols, steps;
    ptrdiff_t step_stride; // bytes between windows; smaller than 4 x cols overlaps them
    ptrdiff_t shift;       // offset of the first window
};

// A problem over random bytes, or over the given extremes when a_fill / b_fill are set.
struct DotFixture {
    std::vector<int8_t> a;
    std::vector<uint8_t> b;
    std::vector<ptrdiff_t> off;

    DotFixture(const DotCase &c, uint32_t seed, int a_fill = 0, int b_fill = -1)
    {
        a.resize((size_t)c.rows * c.steps * 4);
        off.resize(c.steps);
        for (int s = 0; s < c.steps; s++)
            off[s] = c.shift + c.step_stride * s;
        b.resize((size_t)(c.shift + c.step_stride * (c.steps - 1) + 4 * c.cols));
        auto next = [&seed]() {
            seed = seed * 1664525u + 1013904223u;
            return (int)(seed >> 24);
        };
        for (int8_t &v : a)
            v = a_fill ? (int8_t)a_fill : (int8_t)(next() - 128);
        for (uint8_t &v : b)
            v = b_fill >= 0 ? (uint8_t)b_fill : (uint8_t)next();
    }

    int8dot::Problem problem(const DotCase &c, std::vector<int32_t> &out, size_t ldc)
    {
        out.assign((size_t)c.rows * ldc, 0x5a5a5a5a);
        int8dot::Problem p;
        p.a = a.data();
        p.rows = c.rows;
        p.steps = c.steps;
        p.b = b.data();
        p.off = off.data();
        p.cols = c.cols;
        p.c = out.data();
        p.ldc = ldc;
        return p;
    }

    int64_t want(const DotCase &c, int r, int j) const
    {
        int64_t sum = 0;
        for (int s = 0; s < c.steps; s++)
            for (int t = 0; t < 4; t++)
                sum += (int64_t)a[((size_t)r * c.steps + s) * 4 + t] *
                       ((int64_t)b[off[s] + 4 * j + t] - 128);
        return sum;
    }
};

// Both kernels give the plain sums and write nothing past the columns they own.
void expect_kernels_match(DotFixture &f, const DotCase &c)
{
    const size_t ldc = (size_t)c.cols + 5;
    for (int kernel = 0; kernel < 2; kernel++) {
        std::vector<int32_t> out;
        int8dot::Problem p = f.problem(c, out, ldc);
        if (kernel == 0)
            int8dot::multiply(p);
        else
            int8dot::multiply_portable(p);
        for (int r = 0; r < c.rows; r++) {
            for (int j = 0; j < c.cols; j++)
                ASSERT_EQ(out[r * ldc + j], f.want(c, r, j))
                    << (kernel ? "portable" : "dispatched") << " rows " << c.rows << " cols "
                    << c.cols << " steps " << c.steps << " at " << r << "," << j;
            for (size_t j = c.cols; j < ldc; j++)
                ASSERT_EQ(out[r * ldc + j], 0x5a5a5a5a) << "wrote past column " << c.cols;
        }
    }
}

TEST(Int8Dot, KernelsMatchPlainLoops)
{
    const DotCase cases[] = {
        {1, 1, 1, 4, 0},       {3, 15, 2, 60, 0},     {4, 16, 3, 64, 4},     {5, 17, 7, 68, 1},
        {8, 63, 18, 300, 3},   {9, 64, 1, 0, 0},      {7, 65, 5, 4, 2},      {24, 1250, 40, 5000, 0},
        {65, 33, 9, 132, 0},   {70, 130, 36, 520, 7}, {2, 200, 3, 12, 0},
    };
    uint32_t seed = 1;
    for (const DotCase &c : cases) {
        DotFixture f(c, seed++);
        expect_kernels_match(f, c);
    }
}

// The deepest sum the kernel accepts, at both ends of the value range: the bias that the
// unsigned bytes carry must not wrap the int32 sums.
TEST(Int8Dot, DeepestSumsStayExact)
{
    const DotCase c = {2, 17, int8dot::kMaxSteps, 68, 0};
    const int fills[][2] = {{-128, 0}, {-128, 255}, {127, 0}, {127, 255}};
    for (const auto &fill : fills) {
        DotFixture f(c, 9, fill[0], fill[1]);
        expect_kernels_match(f, c);
    }
}

// Loads layers on the dot-product kernel, or on the float paths, for the life of a scope.
class DotPaths {
public:
    explicit DotPaths(bool on) : saved_(int8dot::enabled()) { int8dot::set_enabled(on); }
    ~DotPaths() { int8dot::set_enabled(saved_); }

private:
    bool saved_;
};

// The product finished in registers (dequantized with bias per row or per column, ReLU or
// not, stored as floats or requantized) against the plain loops over the plain sums.
TEST(Int8Dot, FinishedProductsMatchPlainLoops)
{
    const DotCase c = {7, 70, 5, 300, 3};
    DotFixture f(c, 77);
    const std::vector<float> scale = nn_fixture::values(c.cols, 78, 1e-4f, 2e-3f);
    const std::vector<float> bias = nn_fixture::values(c.cols, 79, -3.f, 3.f);
    const size_t ldo = (size_t)c.cols + 3;
    for (int per_column = 0; per_column < 2; per_column++)
    for (int relu = 0; relu < 2; relu++)
        for (int i8 = 0; i8 < 2; i8++)
            for (int kernel = 0; kernel < 2; kernel++) {
                std::vector<int32_t> scratch;
                int8dot::Problem p = f.problem(c, scratch, (size_t)c.cols);
                std::vector<float> out_f(c.rows * ldo, -7.f);
                std::vector<int8_t> out_i8(c.rows * ldo, 99);
                int8dot::RowOutput o;
                o.scale = scale.data();
                o.bias = bias.data();
                o.per_column = per_column;
                o.relu = relu;
                o.ldo = ldo;
                if (i8) {
                    o.out_i8 = out_i8.data();
                    o.out_scale = 3.f;
                } else {
                    o.out_f = out_f.data();
                }
                if (kernel == 0) {
                    int8dot::multiply_finished(p, o);
                } else {
                    int8dot::multiply_portable(p);
                    int8dot::finish_rows(p, o);
                }
                for (int r = 0; r < c.rows; r++)
                    for (size_t j = 0; j < ldo; j++) {
                        const size_t at = r * ldo + j;
                        if (j >= (size_t)c.cols) {
                            ASSERT_EQ(out_f[at], -7.f);
                            ASSERT_EQ(out_i8[at], 99);
                            continue;
                        }
                        const size_t k = per_column ? j : (size_t)r;
                        float v = std::fma((float)f.want(c, r, (int)j), scale[k], bias[k]);
                        if (relu)
                            v = v > 0.f ? v : 0.f;
                        if (i8)
                            ASSERT_EQ(out_i8[at], tnn::quantize_to_int8(v * 3.f))
                                << "relu " << relu << (kernel ? " portable" : " dispatched") << " at " << r << "," << j;
                        else
                            ASSERT_NEAR(out_f[at], v, 1e-6f * (1.f + std::fabs(v)))
                                << "relu " << relu << (kernel ? " portable" : " dispatched") << " at " << r << "," << j;
                    }
            }
}

// Plain loops of a quantized grouped convolution: the input quantized (or taken as int8),
// padded with the pad value, the exact integer sums, then dequantized with bias and
// optionally requantized. A layer of more than one group has a weight scale per group.
struct QConvCase {
    int inch, outch, group, k, stride, dil, pad;
    float pad_value;
    bool requant, int8_in;
    int w, h;
    int act = 1; // none, ReLU, or leaky ReLU of slope 0.1
};

std::vector<float> plain_qconv(const QConvCase &c, const std::vector<int8_t> &x, const std::vector<int8_t> &w,
                               const std::vector<float> &bias, const std::vector<float> &wscale,
                               float bscale, float tscale, int *outw, int *outh)
{
    const int ext = c.dil * (c.k - 1) + 1;
    *outw = (c.w + 2 * c.pad - ext) / c.stride + 1;
    *outh = (c.h + 2 * c.pad - ext) / c.stride + 1;
    const int pv = (int)tnn::int8_pad_value(c.pad_value);
    const int ig = c.inch / c.group, og = c.outch / c.group;
    std::vector<float> out((size_t)*outw * *outh * c.outch);
    for (int o = 0; o < c.outch; o++)
        for (int y = 0; y < *outh; y++)
            for (int xo = 0; xo < *outw; xo++) {
                int64_t s = 0;
                for (int q = o / og * ig; q < o / og * ig + ig; q++)
                    for (int ky = 0; ky < c.k; ky++)
                        for (int kx = 0; kx < c.k; kx++) {
                            const int yy = y * c.stride + ky * c.dil - c.pad;
                            const int xx = xo * c.stride + kx * c.dil - c.pad;
                            const bool in = yy >= 0 && yy < c.h && xx >= 0 && xx < c.w;
                            const int v = in ? x[((size_t)q * c.h + yy) * c.w + xx] : pv;
                            s += (int64_t)v * w[(((size_t)o * ig + q % ig) * c.k + ky) * c.k + kx];
                        }
                const float ws = wscale[(size_t)o * wscale.size() / c.outch];
                float v = (float)s * (1.f / (bscale * ws)) + bias[o];
                if (c.act == 1)
                    v = v > 0.f ? v : 0.f;
                else if (c.act == 2)
                    v = v > 0.f ? v : v * 0.1f;
                if (c.requant)
                    v = tnn::quantize_to_float(v * tscale);
                out[((size_t)o * *outh + y) * *outw + xo] = v;
            }
    return out;
}

TEST(Int8Dot, QuantizedConvolutionsMatchPlainLoops)
{
    const QConvCase cases[] = {
        {1, 8, 1, 3, 1, 1, 1, 0.f, false, false, 80, 30},  // one input channel: 3 lanes of 4
        {8, 16, 1, 3, 1, 1, 1, 0.f, true, false, 40, 21},  // requantized output
        {16, 32, 1, 3, 2, 1, 1, 0.f, false, true, 40, 25}, // strided, int8 input
        {3, 5, 1, 3, 2, 1, 0, 0.f, false, false, 17, 9},   // odd sizes, no padding
        {5, 7, 1, 5, 1, 2, 2, -3.7f, true, false, 23, 19}, // dilated, pad value
        {2, 3, 1, 1, 1, 1, 0, 0.f, false, false, 9, 4},    // 1x1
        {4, 4, 1, 3, 3, 1, 1, 2.f, false, true, 31, 14},   // stride 3
        {17, 9, 1, 3, 2, 2, 2, 0.f, true, true, 20, 13},   // all of it
        {8, 6, 1, 3, 1, 1, 1, 0.f, false, false, 21, 9, 0}, // no activation
        {8, 6, 1, 3, 2, 1, 1, 0.f, true, false, 21, 9, 2},  // leaky, requantized
        {3, 7, 1, 3, 1, 1, 1, 0.f, false, true, 70, 5, 2},  // leaky
        {6, 2, 1, 3, 1, 1, 1, 0.f, false, false, 3, 1},    // one output row
        {32, 32, 32, 3, 1, 1, 1, 0.f, false, false, 10, 24}, // depthwise
        {4, 8, 4, 3, 2, 1, 1, 0.f, true, true, 19, 11},    // depthwise, multiplier 2
        {6, 4, 2, 3, 1, 1, 1, 1.f, false, false, 13, 7},   // two groups of three
    };
    for (bool dot : {true, false})
    for (const QConvCase &c : cases) {
        DotPaths paths(dot);
        uint32_t seed = 100 + 10 * (uint32_t)(&c - cases);
        const int nw = c.outch * (c.inch / c.group) * c.k * c.k;
        const std::vector<int8_t> w = nn_fixture::int8_values(nw, seed++);
        const std::vector<float> bias = nn_fixture::values(c.outch, seed++);
        const std::vector<float> wscale =
            nn_fixture::values(c.group > 1 ? c.group : c.outch, seed++, 0.5f, 2.f);
        const float bscale = 0.75f, tscale = 0.03f;
        Weights weights;
        weights.int8(w).raw(bias).raw(wscale).raw({bscale});
        if (c.requant)
            weights.raw({tscale});
        const std::string params =
            "0=" + std::to_string(c.outch) + " 1=" + std::to_string(c.k) + " 2=" + std::to_string(c.dil) +
            " 3=" + std::to_string(c.stride) + " 4=" + std::to_string(c.pad) + " 5=1 6=" +
            std::to_string(nw) + " 9=" + std::to_string(c.act) + (c.act == 2 ? " -23310=1,0.1" : "") +
            " 18=" + std::to_string(c.pad_value) +
            (c.group > 1 ? " 7=" + std::to_string(c.group) + (c.requant ? " 8=101" : " 8=1")
                         : std::string(c.requant ? " 8=102" : " 8=2"));
        std::string err;
        auto layer = make_layer(c.group > 1 ? "ConvolutionDepthWise" : "Convolution", params, weights, &err);
        ASSERT_NE(layer, nullptr) << err;

        // The input as the layer sees it, and the int8 values its quantization gives.
        const size_t n = (size_t)c.w * c.h * c.inch;
        const std::vector<float> f = nn_fixture::values(n, seed++, -200.f, 200.f);
        std::vector<int8_t> x(n);
        Mat in;
        if (c.int8_in) {
            in.create_shape(3, c.w, c.h, 1, c.inch, 1);
            for (size_t i = 0; i < n; i++)
                x[i] = in.data_i8()[i] = (int8_t)(int)(f[i] * 0.6f);
        } else {
            in.create(c.w, c.h, c.inch);
            for (size_t i = 0; i < n; i++) {
                in.data()[i] = f[i];
                x[i] = tnn::quantize_to_int8(f[i] * bscale);
            }
        }
        int ow, oh;
        const std::vector<float> want = plain_qconv(c, x, w, bias, wscale, bscale, tscale, &ow, &oh);
        // Run twice: the second run reuses every buffer of the first.
        for (int run = 0; run < 2; run++) {
            Mat out;
            ASSERT_EQ(run_layer(*layer, in, out), 0) << layer->error();
            ASSERT_EQ(out.w, ow);
            ASSERT_EQ(out.h, oh);
            ASSERT_EQ(out.c, c.outch);
            ASSERT_EQ(out.elemsize, c.requant ? 1u : 4u);
            for (size_t i = 0; i < want.size(); i++) {
                const float got = c.requant ? (float)out.data_i8()[i] : out.data()[i];
                ASSERT_NEAR(got, want[i], c.requant ? 0.f : 1e-5f * (1.f + std::fabs(want[i])))
                    << params << (dot ? " on int8 dot products" : " on the float paths") << " at " << i;
            }
        }
    }
}

// Rows of a quantized InnerProduct, fp32 or int8 input, depths that leave a partial lane
// group, against the plain sums dequantized with bias.
TEST(Int8Dot, QuantizedInnerProductMatchesPlainLoops)
{
    struct Case {
        int num_input, num_output, rows;
        bool int8_in;
        int act; // none, ReLU, or leaky ReLU of slope 0.1
    } cases[] = {{160, 1250, 24, false, 0}, {161, 17, 5, true, 1}, {3, 1, 1, false, 2},
                 {4, 33, 2, true, 0},       {1, 70, 3, false, 1},  {40, 20, 4, false, 2}};
    for (bool dot : {true, false})
    for (const Case &c : cases) {
        DotPaths paths(dot);
        uint32_t seed = 200 + 10 * (uint32_t)(&c - cases);
        const int nw = c.num_input * c.num_output;
        const std::vector<int8_t> w = nn_fixture::int8_values(nw, seed++);
        const std::vector<float> bias = nn_fixture::values(c.num_output, seed++);
        const std::vector<float> wscale = nn_fixture::values(c.num_output, seed++, 0.5f, 2.f);
        const float bscale = 1.25f;
        std::string err;
        auto layer = make_layer("InnerProduct",
                                "0=" + std::to_string(c.num_output) + " 1=1 2=" + std::to_string(nw) +
                                    " 8=2 9=" + std::to_string(c.act) + (c.act == 2 ? " -23310=1,0.1" : ""),
                                Weights().int8(w).raw(bias).raw(wscale).raw({bscale}), &err);
        ASSERT_NE(layer, nullptr) << err;
        const size_t n = (size_t)c.num_input * c.rows;
        const std::vector<float> f = nn_fixture::values(n, seed++, -150.f, 150.f);
        std::vector<int8_t> x(n);
        Mat in;
        if (c.int8_in) {
            in.create_shape(2, c.num_input, c.rows, 1, 1, 1);
            for (size_t i = 0; i < n; i++)
                x[i] = in.data_i8()[i] = (int8_t)(int)(f[i] * 0.8f);
        } else {
            in.create(c.num_input, c.rows);
            for (size_t i = 0; i < n; i++) {
                in.data()[i] = f[i];
                x[i] = tnn::quantize_to_int8(f[i] * bscale);
            }
        }
        Mat out;
        ASSERT_EQ(run_layer(*layer, in, out), 0) << layer->error();
        ASSERT_EQ(out.w, c.num_output);
        ASSERT_EQ(out.h, c.rows);
        for (int r = 0; r < c.rows; r++)
            for (int o = 0; o < c.num_output; o++) {
                int64_t s = 0;
                for (int k = 0; k < c.num_input; k++)
                    s += (int64_t)x[(size_t)r * c.num_input + k] * w[(size_t)o * c.num_input + k];
                float want = (float)s * (1.f / (bscale * wscale[o])) + bias[o];
                if (c.act == 1)
                    want = want > 0.f ? want : 0.f;
                else if (c.act == 2)
                    want = want > 0.f ? want : want * 0.1f;
                ASSERT_NEAR(out.data()[(size_t)r * c.num_output + o], want, 1e-5f * (1.f + std::fabs(want)))
                    << c.num_input << " -> " << c.num_output << (dot ? " on int8 dot products" : " on the float paths")
                    << " row " << r << " output " << o;
            }
    }
}

} // namespace
