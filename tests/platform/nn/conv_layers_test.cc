// Convolution-family, InnerProduct and pooling layers: what the conformance corpus does not
// reach. Bad parameters and short weight files are refused, inputs that do not fit fail
// cleanly, int8 sums stay exact past the float range, and large or changing shapes (several
// bands and panels, reused buffers) agree with a plain loop.
#include <gtest/gtest.h>

#include <array>
#include <cfloat>
#include <cmath>
#include <string>
#include <vector>

#include "tests/platform/nn/layer_fixture.h"
#include "platform/nn/conv_direct.h"
#include "platform/nn/net.h"
#include "platform/nn/quantize.h"

namespace {

using nn_fixture::make_layer;
using nn_fixture::run_layer;
using nn_fixture::values;
using nn_fixture::Weights;
using tnn::Mat;

Mat make_mat(int w, int h, int c, uint32_t seed)
{
    Mat m;
    m.create(w, h, c);
    std::vector<float> v = values(m.total(), seed, -2.f, 2.f);
    std::copy(v.begin(), v.end(), m.data());
    return m;
}

TEST(Int8Rounding, HalfAwayFromZeroSaturatedToSymmetricRange)
{
    struct Case {
        float in, out;
    } cases[] = {
        {0.49999997f, 0.f}, {0.5f, 1.f},     {-0.5f, -1.f},    {1.5f, 2.f},   {2.5f, 3.f},
        {-2.5f, -3.f},      {126.5f, 127.f}, {127.4f, 127.f},  {300.f, 127.f}, {-128.f, -127.f},
        {-1e30f, -127.f},   {NAN, -127.f},   {-0.4f, 0.f},
    };
    for (const Case &c : cases)
        EXPECT_EQ(tnn::quantize_to_float(c.in), c.out) << c.in;
    EXPECT_EQ(tnn::int8_pad_value(1.7f), 1.f);
    EXPECT_EQ(tnn::int8_pad_value(-300.f), -128.f);
}

TEST(ConvLayers, RefuseBadParameters)
{
    struct Case {
        const char *type, *params;
    } cases[] = {
        {"Convolution", "0=0 1=3 6=9"},                    // no outputs
        {"Convolution", "0=2 1=0 6=2"},                    // no kernel
        {"Convolution", "0=2 1=3 3=0 6=18"},               // zero stride
        {"Convolution", "0=2 1=3 2=0 6=18"},               // zero dilation
        {"Convolution", "0=2 1=3 6=17"},                   // weights not a multiple
        {"Convolution", "0=2 1=3 4=1 15=-233 6=18"},       // explicit pad mixed with SAME
        {"Convolution", "0=2 1=3 6=18 9=2"},               // leaky without its slope
        {"Convolution", "0=2 1=3 6=18 9=6 -23310=1,0.2"},  // hard-swish with one parameter
        {"Convolution", "0=2 1=3 6=18 19=1"},              // weights from blobs
        {"ConvolutionDepthWise", "0=6 1=3 6=36 7=4"},      // outputs not a multiple of group
        {"ConvolutionDepthWise", "0=4 1=3 6=36 7=4 8=3"},  // int8 scale term without scales
        {"InnerProduct", "0=4 2=10"},                      // weights not a multiple
        {"InnerProduct", "0=0 2=10"},
        {"Pooling", "0=2 1=2"},                            // neither max nor average
        {"Pooling", "0=0 1=0"},
        {"Pooling", "0=0 1=2 5=7"},                        // unknown pad mode
        {"Pooling", "0=0 7=1 8=-5"},                       // adaptive size
        {"Pooling1D", "0=0 7=1 8=-233"},                   // no "keep" sentinel in 1-D
        {"Convolution1D", "0=2 1=3 6=17"},
        {"Deconvolution", "0=2 1=3 6=18 18=-1"},           // negative output padding
        {"Deconvolution", "0=2 1=3 6=18 28=1"},
    };
    for (const Case &c : cases) {
        std::string err;
        EXPECT_EQ(make_layer(c.type, c.params, Weights(), &err), nullptr) << c.type << " " << c.params;
        EXPECT_FALSE(err.empty()) << c.type << " " << c.params;
    }
}

TEST(ConvLayers, RefuseShortOrMistypedWeights)
{
    struct Case {
        const char *type, *params;
        Weights w;
    } cases[] = {
        {"Convolution", "0=2 1=3 6=18", Weights().fp32(values(17, 1))},
        {"Convolution", "0=2 1=3 5=1 6=18", Weights().fp32(values(18, 1))},           // no bias
        {"Convolution", "0=2 1=3 6=18 8=2", Weights().fp32(values(18, 1)).raw({1.f})}, // 1 of 2 scales
        {"Convolution", "0=2 1=3 6=18 8=102",
         Weights().int8(nn_fixture::int8_values(18, 1)).raw({1.f, 1.f}).raw({1.f})}, // no top scale
        {"Convolution", "0=2 1=3 6=18", Weights().int8(nn_fixture::int8_values(18, 1))}, // int8, fp32 layer
        {"ConvolutionDepthWise", "0=4 1=3 6=36 7=4 8=1",
         Weights().int8(nn_fixture::int8_values(36, 1)).raw({1.f, 1.f, 1.f}).raw({1.f})},
        {"InnerProduct", "0=4 2=40", Weights().fp32(values(39, 1))},
        {"InnerProduct", "0=4 2=40", Weights().int8(nn_fixture::int8_values(40, 1))},
        {"Deconvolution", "0=2 1=3 5=1 6=18", Weights().fp32(values(18, 1)).raw({1.f})},
        {"Convolution1D", "0=2 1=3 6=18", Weights().fp32(values(10, 1))},
    };
    for (const Case &c : cases) {
        std::string err;
        EXPECT_EQ(make_layer(c.type, c.params, c.w, &err), nullptr) << c.type << " " << c.params;
        EXPECT_FALSE(err.empty());
    }
}

// Inputs that the layer cannot take must fail with a reason, not read outside the blob.
TEST(ConvLayers, RejectInputsThatDoNotFit)
{
    struct Case {
        const char *type, *params;
        Weights w;
        Mat in;
    } cases[] = {
        // A kernel larger than the (padded) input.
        {"Convolution", "0=2 1=5 6=50", Weights().fp32(values(50, 1)), make_mat(4, 9, 2, 1)},
        {"Convolution", "0=2 1=3 3=2 6=18", Weights().fp32(values(18, 1)), make_mat(9, 2, 1, 1)},
        {"ConvolutionDepthWise", "0=2 1=3 6=18 7=2", Weights().fp32(values(18, 1)), make_mat(2, 2, 2, 1)},
        {"Convolution1D", "0=2 1=5 6=20", Weights().fp32(values(20, 1)), [] {
             Mat m;
             m.create(4, 2);
             m.fill(1.f);
             return m;
         }()},
        {"Pooling", "0=0 1=5 5=1", Weights(), make_mat(4, 4, 1, 1)},
        {"Pooling1D", "0=1 1=5 5=1", Weights(), [] {
             Mat m;
             m.create(4, 3);
             m.fill(1.f);
             return m;
         }()},
        // Channels that do not match the weights.
        {"Convolution", "0=2 1=3 4=1 6=36", Weights().fp32(values(36, 1)), make_mat(5, 5, 3, 1)},
        {"ConvolutionDepthWise", "0=4 1=3 4=1 6=36 7=4", Weights().fp32(values(36, 1)), make_mat(5, 5, 3, 1)},
        {"Deconvolution", "0=2 1=3 6=36", Weights().fp32(values(36, 1)), make_mat(5, 5, 3, 1)},
        // A vector of the wrong length.
        {"InnerProduct", "0=4 2=40", Weights().fp32(values(40, 1)), make_mat(3, 3, 1, 1)},
        // A target output size without SAME pads, and pads that cut the whole output.
        {"Deconvolution", "0=2 1=3 6=18 20=6", Weights().fp32(values(18, 1)), make_mat(3, 3, 1, 1)},
        {"Deconvolution", "0=2 1=3 4=3 6=18", Weights().fp32(values(18, 1)), make_mat(1, 1, 1, 1)},
        {"Deconvolution", "0=2 1=3 4=2147483647 6=18", Weights().fp32(values(18, 1)),
         make_mat(3, 3, 1, 1)},
        // 4-D blobs.
        {"Convolution", "0=2 1=1 6=2", Weights().fp32(values(2, 1)), [] {
             Mat m;
             m.create(3, 3, 2, 1);
             m.fill(1.f);
             return m;
         }()},
        {"Pooling", "0=0 1=2", Weights(), [] {
             Mat m;
             m.create(3, 3, 2, 1);
             m.fill(1.f);
             return m;
         }()},
    };
    for (const Case &c : cases) {
        std::string err;
        auto layer = make_layer(c.type, c.params, c.w, &err);
        ASSERT_NE(layer, nullptr) << c.type << " " << c.params << ": " << err;
        Mat out;
        EXPECT_NE(run_layer(*layer, c.in, out), 0) << c.type << " " << c.params;
        EXPECT_FALSE(layer->error().empty());
    }
}

TEST(ConvLayers, Int8BlobOnlyFeedsQuantizedConvolutions)
{
    Mat in8;
    in8.create_shape(3, 4, 4, 1, 1, 1);
    std::fill(in8.data_i8(), in8.data_i8() + 16, (int8_t)3);
    struct Case {
        const char *type, *params;
        Weights w;
    } cases[] = {
        {"Convolution", "0=1 1=1 6=1", Weights().fp32({1.f})},
        {"InnerProduct", "0=1 2=16", Weights().fp32(values(16, 1))},
        {"Pooling", "0=0 1=2", Weights()},
        {"Deconvolution", "0=1 1=1 6=1", Weights().fp32({1.f})},
    };
    for (const Case &c : cases) {
        std::string err;
        auto layer = make_layer(c.type, c.params, c.w, &err);
        ASSERT_NE(layer, nullptr) << err;
        Mat out;
        EXPECT_NE(run_layer(*layer, in8, out), 0) << c.type;
    }
    // A quantized convolution takes it as already quantized: 16 x 3 x 2, scales 1.
    std::string err;
    auto conv = make_layer("Convolution", "0=1 1=4 6=16 8=2",
                           Weights().int8(std::vector<int8_t>(16, 2)).raw({1.f}).raw({1.f}), &err);
    ASSERT_NE(conv, nullptr) << err;
    Mat out;
    ASSERT_EQ(run_layer(*conv, in8, out), 0) << conv->error();
    EXPECT_EQ(out.total(), 1u);
    EXPECT_EQ(out.data()[0], 96.f);
}

// With thousands of terms the int8 sums pass 2^24, where float accumulation would round.
TEST(ConvLayers, Int8SumsStayExactPastTheFloatRange)
{
    const int n = 3001; // odd products keep the exact sum odd-valued in between
    std::vector<int8_t> w(n);
    std::vector<float> x(n);
    int64_t want = 0;
    for (int i = 0; i < n; i++) {
        w[i] = (int8_t)(i % 3 == 0 ? 127 : 125);
        x[i] = i % 5 == 0 ? 127.f : 123.f;
        want += (int64_t)w[i] * (int64_t)x[i];
    }
    ASSERT_GT(want, 1 << 24);
    const float expect = (float)want; // one rounding, at the end

    Mat in1;
    in1.create(n);
    std::copy(x.begin(), x.end(), in1.data());
    Mat in3;
    in3.create(1, 1, n);
    std::copy(x.begin(), x.end(), in3.data());
    const std::string wds = std::to_string(n);
    struct Case {
        const char *type;
        std::string params;
        const Mat *in;
    } cases[] = {
        {"InnerProduct", "0=1 2=" + wds + " 8=2", &in1},
        {"Convolution", "0=1 1=1 6=" + wds + " 8=2", &in3},
    };
    for (const Case &c : cases) {
        std::string err;
        auto layer = make_layer(c.type, c.params, Weights().int8(w).raw({1.f}).raw({1.f}), &err);
        ASSERT_NE(layer, nullptr) << err;
        Mat out;
        ASSERT_EQ(run_layer(*layer, *c.in, out), 0) << layer->error();
        EXPECT_EQ(out.data()[0], expect) << c.type;
    }
}

// Plain-loop reference of a grouped convolution with explicit padding (fp32).
std::vector<float> reference_conv(const Mat &in, const std::vector<float> &w,
                                  const std::vector<float> &bias, int outch, int group, int k,
                                  int stride, int dil, int pad, int *outw, int *outh)
{
    const int W = in.w, H = in.h, C = in.c, ig = C / group, og = outch / group;
    const int ext = dil * (k - 1) + 1;
    *outw = (W + 2 * pad - ext) / stride + 1;
    *outh = (H + 2 * pad - ext) / stride + 1;
    std::vector<float> out((size_t)*outw * *outh * outch);
    for (int o = 0; o < outch; o++)
        for (int y = 0; y < *outh; y++)
            for (int x = 0; x < *outw; x++) {
                double s = bias[o];
                const int g = o / og;
                for (int q = 0; q < ig; q++)
                    for (int ky = 0; ky < k; ky++)
                        for (int kx = 0; kx < k; kx++) {
                            const int yy = y * stride + ky * dil - pad, xx = x * stride + kx * dil - pad;
                            if (yy < 0 || yy >= H || xx < 0 || xx >= W)
                                continue;
                            s += (double)in.data()[((size_t)(g * ig + q) * H + yy) * W + xx] *
                                 w[(((size_t)o * ig + q) * k + ky) * k + kx];
                        }
                out[((size_t)o * *outh + y) * *outw + x] = (float)s;
            }
    return out;
}

// The largest difference between a layer's output and the reference, or -1 when the shapes
// differ.
double worst_error(const Mat &out, const std::vector<float> &want, int ow, int oh, int outch)
{
    EXPECT_EQ(out.w, ow);
    EXPECT_EQ(out.h, oh);
    EXPECT_EQ(out.c, outch);
    if (out.w != ow || out.h != oh || out.c != outch)
        return -1;
    double worst = 0;
    for (size_t i = 0; i < want.size(); i++)
        worst = std::max(worst, (double)std::fabs(out.data()[i] - want[i]));
    return worst;
}

// Shapes large enough for several row bands and GEMM panels, run in changing order on the
// same layer so that buffers sized for one shape are reused for another. int8 layers get
// integer inputs and unit scales, so their sums must equal the reference exactly.
TEST(ConvLayers, LargeAndChangingShapesMatchPlainLoops)
{
    struct Case {
        const char *type;
        int inch, outch, group, k, stride, dil, pad;
        bool int8;
    } cases[] = {
        {"Convolution", 3, 5, 1, 3, 1, 1, 1, false},           // packed stride-1 path
        {"Convolution", 4, 6, 1, 3, 2, 1, 1, false},           // strided, positions as rows
        {"Convolution", 5, 50, 1, 3, 2, 1, 1, false},          // strided, streamed weights
        {"ConvolutionDepthWise", 4, 18, 2, 3, 2, 1, 1, false}, // the same per group
        {"Convolution", 4, 6, 1, 3, 2, 1, 1, true},
        {"Convolution", 5, 50, 1, 3, 2, 1, 1, true},           // strided, channels as rows
        {"Convolution", 2, 3, 1, 1, 1, 1, 0, false},           // 1x1
        {"Convolution", 3, 4, 1, 3, 1, 2, 2, false},           // dilated
        {"ConvolutionDepthWise", 6, 6, 6, 3, 1, 1, 1, false},  // direct banded loop
        {"ConvolutionDepthWise", 4, 8, 4, 3, 2, 1, 1, false},  // direct strided, multiplier 2
        {"ConvolutionDepthWise", 6, 4, 2, 3, 1, 1, 1, false},  // grouped GEMM
    };
    const int shapes[][2] = {{97, 61}, {13, 7}, {150, 40}, {97, 61}};
    for (const Case &c : cases) {
        const int nw = c.outch * (c.inch / c.group) * c.k * c.k;
        std::vector<float> w = values(nw, 3);
        const std::vector<float> bias = values(c.outch, 4);
        std::string params = "0=" + std::to_string(c.outch) + " 1=" + std::to_string(c.k) +
                             " 2=" + std::to_string(c.dil) + " 3=" + std::to_string(c.stride) +
                             " 4=" + std::to_string(c.pad) + " 5=1 6=" + std::to_string(nw) +
                             " 7=" + std::to_string(c.group);
        Weights weights;
        if (c.int8) {
            const std::vector<int8_t> w8 = nn_fixture::int8_values(nw, 3);
            w.assign(w8.begin(), w8.end());
            weights.int8(w8).raw(bias).raw(std::vector<float>(c.outch, 1.f)).raw({1.f});
            params += " 8=2";
        } else {
            weights.fp32(w).raw(bias);
        }
        std::string err;
        auto layer = make_layer(c.type, params, weights, &err);
        ASSERT_NE(layer, nullptr) << err;
        for (const auto &s : shapes) {
            Mat in = make_mat(s[0], s[1], c.inch, 5);
            if (c.int8)
                for (size_t i = 0; i < in.total(); i++)
                    in.data()[i] = std::round(in.data()[i] * 63.f);
            Mat out;
            ASSERT_EQ(run_layer(*layer, in, out), 0) << layer->error();
            int ow, oh;
            std::vector<float> want =
                reference_conv(in, w, bias, c.outch, c.group, c.k, c.stride, c.dil, c.pad, &ow, &oh);
            const double worst = worst_error(out, want, ow, oh, c.outch);
            if (c.int8)
                EXPECT_EQ(worst, 0.0) << params << " on " << s[0] << "x" << s[1];
            else
                EXPECT_TRUE(worst >= 0 && worst < 1e-4) << params << " on " << s[0] << "x" << s[1];
        }
    }
}

// 3x3 stride-1 convolutions with enough channels to take the transform path, over shapes
// whose tiles are cut at the right and bottom edges (down to a single partial tile), with and
// without padding, a pad value, and an activation after the bias. The transforms round
// differently from a direct sum, within the conformance tolerance (1e-4 of the output scale).
// A 3x3 stride-1 convolution of inch -> outch channels with the given padding, activation
// and bias switch, run on every shape (w, h) of the list that it accepts, against the plain
// loops; tol is relative to the output's magnitude.
struct Conv3x3Case {
    int inch, outch, pad;
    float pad_value;
    const char *act; // "", " 9=1" (ReLU) or a leaky ReLU of slope 0.1
    bool bias;
};

void expect_3x3_matches_plain_loops(const Conv3x3Case &c, const std::vector<std::array<int, 2>> &shapes,
                                    double tol)
{
    const int nw = c.outch * c.inch * 9;
    const std::vector<float> w = values(nw, 11);
    const std::vector<float> bias = c.bias ? values(c.outch, 12) : std::vector<float>(c.outch, 0.f);
    std::string params = "0=" + std::to_string(c.outch) + " 1=3 4=" + std::to_string(c.pad) +
                         " 5=" + std::to_string(c.bias) + " 6=" + std::to_string(nw) +
                         " 18=" + std::to_string(c.pad_value) + c.act;
    Weights weights;
    weights.fp32(w);
    if (c.bias)
        weights.raw(bias);
    std::string err;
    auto layer = make_layer("Convolution", params, weights, &err);
    ASSERT_NE(layer, nullptr) << err;
    for (const auto &s : shapes) {
        if (s[0] + 2 * c.pad < 3 || s[1] + 2 * c.pad < 3)
            continue;
        // The reference pads with zeros: give it the padded image and no padding.
        Mat in = make_mat(s[0], s[1], c.inch, 13), padded;
        padded.create(s[0] + 2 * c.pad, s[1] + 2 * c.pad, c.inch);
        padded.fill(c.pad_value);
        for (int q = 0; q < c.inch; q++)
            for (int y = 0; y < s[1]; y++)
                std::copy(in.channel(q) + (size_t)s[0] * y, in.channel(q) + (size_t)s[0] * (y + 1),
                          padded.channel(q) + (size_t)padded.w * (y + c.pad) + c.pad);
        int ow, oh;
        std::vector<float> want = reference_conv(padded, w, bias, c.outch, 1, 3, 1, 1, 0, &ow, &oh);
        double scale = 1;
        for (float &v : want) {
            if (std::string(c.act) == " 9=1")
                v = v > 0 ? v : 0;
            else if (*c.act)
                v = v > 0 ? v : v * 0.1f;
            scale = std::max(scale, (double)std::fabs(v));
        }
        Mat out;
        ASSERT_EQ(run_layer(*layer, in, out), 0) << layer->error();
        const double worst = worst_error(out, want, ow, oh, c.outch);
        EXPECT_GE(worst, 0.0);
        EXPECT_LT(worst, tol * scale) << params << " on " << s[0] << "x" << s[1];
    }
}

TEST(ConvLayers, Winograd3x3MatchesPlainLoops)
{
    const Conv3x3Case cases[] = {
        {16, 16, 1, 0.f, "", true},         {32, 24, 0, 0.f, " 9=1", true},
        {24, 64, 2, 0.f, " 9=2 -23310=1,0.1", true}, {64, 32, 1, 0.75f, " 9=1", true},
        {128, 16, 1, 0.f, "", true},
    };
    for (const Conv3x3Case &c : cases)
        expect_3x3_matches_plain_loops(c, {{40, 96}, {13, 7}, {3, 3}, {97, 61}, {6, 5}, {40, 96}}, 1e-4);
}

// The direct loop for few input channels: blocks of 8, 4 and single output channels, one row
// or one column of output, widths that leave a partial vector and a partial block of
// positions at the end, images larger than one block of positions, padding values, both
// activations and no bias.
TEST(ConvLayers, Direct3x3MatchesPlainLoops)
{
    const Conv3x3Case cases[] = {
        {1, 8, 1, 0.f, "", true},          {1, 16, 1, 0.f, " 9=1", false},
        {2, 13, 1, 0.5f, "", true},        {4, 4, 0, 0.f, " 9=2 -23310=1,0.1", true},
        {8, 16, 2, -1.25f, " 9=1", true},  {8, 8, 1, 0.f, " 9=2 -23310=1,0.1", false},
        {3, 9, 1, 0.f, "", true},
    };
    for (const Conv3x3Case &c : cases)
        expect_3x3_matches_plain_loops(
            c, {{1, 1}, {1, 9}, {9, 1}, {3, 3}, {17, 5}, {40, 96}, {80, 30}, {33, 2}, {40, 96}}, 1e-5);
}

// The direct loop in each of its vector widths (the narrower ones are what other processors
// run), called on padded planes: every block size of output channels (16, 8, 4, 1 and their
// mixes), planes whose positions fill whole steps, leave a partial step or fill none.
TEST(ConvLayers, Direct3x3EveryWidthMatchesPlainLoops)
{
    const int channels[][2] = {{1, 8}, {2, 13}, {8, 16}, {3, 29}, {4, 4}, {1, 1}};
    const int planes[][2] = {{3, 3}, {19, 7}, {42, 98}, {35, 4}};
    for (int lanes : {4, 8, 16}) {
        for (const auto &ch : channels) {
            const int inch = ch[0], outch = ch[1];
            const std::vector<float> w = values((size_t)outch * inch * 9, 31);
            const std::vector<float> bias = values(outch, 32);
            tnn::Direct3x3 d;
            d.prepare(w.data(), outch, inch, lanes);
            for (const auto &pl : planes) {
                const Mat in = make_mat(pl[0], pl[1], inch, 33);
                int ow, oh;
                const std::vector<float> want = reference_conv(in, w, bias, outch, 1, 3, 1, 1, 0, &ow, &oh);
                std::vector<float> got(want.size(), NAN);
                d.run(in.data(), pl[0], pl[1], bias.data(), tnn::ConvEpilogue(), got.data());
                for (size_t i = 0; i < want.size(); i++)
                    ASSERT_NEAR(got[i], want[i], 1e-5)
                        << "lanes " << lanes << ", " << inch << " -> " << outch << " on " << pl[0]
                        << "x" << pl[1] << " at " << i;
            }
        }
    }
}

// Kernels as wide as the image (one output column, as a classifier over frames has): the
// columns of each output row are gathered 8 x 8 at a time, with rows and kernel columns left
// over on either side.
TEST(ConvLayers, KernelAsWideAsTheImageMatchesPlainLoop)
{
    struct Case {
        int inch, outch, kw, kh, sh, h;
    } cases[] = {{1, 20, 8, 8, 8, 192}, {2, 20, 11, 3, 2, 29}, {1, 9, 17, 2, 1, 7}, {3, 12, 8, 1, 3, 40}};
    for (const Case &c : cases) {
        const int nw = c.outch * c.inch * c.kw * c.kh;
        const std::vector<float> w = values(nw, 51), bias = values(c.outch, 52);
        const std::string params = "0=" + std::to_string(c.outch) + " 1=" + std::to_string(c.kw) +
                                   " 11=" + std::to_string(c.kh) + " 13=" + std::to_string(c.sh) +
                                   " 5=1 6=" + std::to_string(nw);
        std::string err;
        auto layer = make_layer("Convolution", params, Weights().fp32(w).raw(bias), &err);
        ASSERT_NE(layer, nullptr) << err;
        const Mat in = make_mat(c.kw, c.h, c.inch, 53);
        Mat out;
        ASSERT_EQ(run_layer(*layer, in, out), 0) << layer->error();
        const int oh = (c.h - c.kh) / c.sh + 1;
        ASSERT_EQ(out.w, 1);
        ASSERT_EQ(out.h, oh);
        for (int o = 0; o < c.outch; o++)
            for (int y = 0; y < oh; y++) {
                double want = bias[o];
                for (int q = 0; q < c.inch; q++)
                    for (int ky = 0; ky < c.kh; ky++)
                        for (int kx = 0; kx < c.kw; kx++)
                            want += (double)w[(((size_t)o * c.inch + q) * c.kh + ky) * c.kw + kx] *
                                    in.channel(q)[(size_t)(y * c.sh + ky) * c.kw + kx];
                ASSERT_NEAR(out.channel(o)[y], want, 1e-4) << params << " at " << o << "," << y;
            }
    }
}

// A BatchNorm and the ReLU after it, fused into the convolution before them at load, give the
// very floats the layers give run one after the other, on every path a convolution may take;
// the convolution's own activation still comes first.
TEST(ConvLayers, FusedBatchNormAndReLUGiveTheLayersResults)
{
    struct Case {
        const char *type;
        int inch, outch, k, stride, pad, group, w, h;
        const char *own; // the convolution's own activation parameters
    } cases[] = {
        {"Convolution", 1, 8, 3, 1, 1, 1, 40, 30, ""},               // direct 3x3
        {"Convolution", 16, 16, 3, 1, 1, 1, 20, 18, ""},             // Winograd
        {"Convolution", 12, 6, 3, 1, 1, 1, 21, 9, " 9=2 -23310=1,0.1"}, // packed stride 1
        {"Convolution", 4, 16, 3, 2, 1, 1, 33, 20, ""},              // strided, streamed
        {"Convolution", 4, 6, 3, 2, 0, 1, 33, 20, " 9=1"},           // strided, positions as rows
        {"Convolution", 48, 5, 5, 1, 2, 1, 9, 7, ""},                // deep: blocked product
        {"Convolution", 20, 7, 1, 1, 0, 1, 20, 1, ""},               // 1x1 on a vector
        {"ConvolutionDepthWise", 6, 6, 3, 1, 1, 6, 25, 11, ""},      // depthwise
    };
    for (const Case &c : cases) {
        const int nw = c.outch * (c.inch / c.group) * c.k * c.k;
        Weights w;
        w.fp32(values(nw, 41)).raw(values(c.outch, 42));
        for (uint32_t seed : {43u, 44u, 45u, 46u}) // slope, mean, variance, bias
            w.raw(values(c.outch, seed, seed == 45u ? 0.5f : -1.f, 1.5f));
        const std::string text =
            std::string("7767517\n4 4\nInput in 0 1 x\n") + c.type + " conv 1 1 x y 0=" +
            std::to_string(c.outch) + " 1=" + std::to_string(c.k) + " 3=" + std::to_string(c.stride) +
            " 4=" + std::to_string(c.pad) + " 5=1 6=" + std::to_string(nw) +
            (c.group > 1 ? " 7=" + std::to_string(c.group) : std::string()) + c.own +
            "\nBatchNorm bn 1 1 y z 0=" + std::to_string(c.outch) +
            " 1=0.001\nReLU relu 1 1 z r\n";
        Mat in = c.h == 1 ? Mat() : make_mat(c.w, c.h, c.inch, 47);
        if (c.h == 1) {
            in.create(c.w);
            const std::vector<float> v = values(c.w, 47);
            std::copy(v.begin(), v.end(), in.data());
        }
        std::vector<float> results[2];
        for (bool fuse : {false, true}) {
            tnn::Net net;
            net.set_fusion(fuse);
            ASSERT_EQ(net.load_param_text(text.data(), text.size()), 0) << net.error();
            ASSERT_EQ(net.load_model_data(w.bytes.data(), w.bytes.size()), 0) << net.error();
            Mat out;
            ASSERT_EQ(net.input("x", in), 0) << net.error();
            ASSERT_EQ(net.extract("r", out), 0) << net.error();
            results[fuse].assign(out.data(), out.data() + out.total());
            // Fused, the convolution's own output is no longer kept.
            EXPECT_EQ(net.extract("y", out), fuse ? -1 : 0) << text;
        }
        ASSERT_EQ(results[0].size(), results[1].size());
        for (size_t i = 0; i < results[0].size(); i++)
            ASSERT_EQ(results[1][i], results[0][i]) << text << " at " << i;
    }
}

// Max pooling over a large plane with every kind of window: inside, on the borders and in
// the full-mode tail, against a plain loop.
TEST(ConvLayers, PoolingLargePlaneMatchesPlainLoop)
{
    struct Case {
        int type, k, stride, pad, include;
    } cases[] = {{0, 2, 2, 0, 0}, {0, 3, 2, 1, 0}, {1, 3, 2, 1, 0}, {1, 3, 1, 1, 1}, {1, 2, 3, 0, 0}};
    for (const Case &c : cases) {
        std::string params = "0=" + std::to_string(c.type) + " 1=" + std::to_string(c.k) +
                             " 2=" + std::to_string(c.stride) + " 3=" + std::to_string(c.pad) +
                             " 6=" + std::to_string(c.include);
        std::string err;
        auto layer = make_layer("Pooling", params, Weights(), &err);
        ASSERT_NE(layer, nullptr) << err;
        Mat in = make_mat(83, 44, 2, 7), out;
        ASSERT_EQ(run_layer(*layer, in, out), 0) << layer->error();
        const int W = in.w, H = in.h;
        for (int q = 0; q < 2; q++)
            for (int y = 0; y < out.h; y++)
                for (int x = 0; x < out.w; x++) {
                    float m = -FLT_MAX;
                    double sum = 0;
                    int count = 0;
                    for (int ky = 0; ky < c.k; ky++)
                        for (int kx = 0; kx < c.k; kx++) {
                            const int yy = y * c.stride + ky - c.pad, xx = x * c.stride + kx - c.pad;
                            if (yy < 0 || yy >= H || xx < 0 || xx >= W)
                                continue;
                            const float v = in.data()[((size_t)q * H + yy) * W + xx];
                            m = std::max(m, v);
                            sum += v;
                            count++;
                        }
                    const float got = out.data()[((size_t)q * out.h + y) * out.w + x];
                    const double want =
                        c.type == 0 ? m : sum / (c.include ? c.k * c.k : count);
                    ASSERT_NEAR(got, want, 1e-5) << params << " at " << x << "," << y;
                }
    }
}

} // namespace
