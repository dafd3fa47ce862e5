// The runner's limits: what a model declares or implies is checked before anything is
// allocated or run, and a model beyond the limits is refused at load with a line that names
// the layer. Also: integer parameters written as floats are refused.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/nn/limits.h"
#include "platform/nn/net.h"
#include "tests/support/test_support.h"

namespace {

// fp32 weights of n values (tag 0, then the floats), all 0.01.
std::vector<uint8_t> weights(size_t n)
{
    std::vector<uint8_t> bin(4 + 4 * n, 0);
    const float v = 0.01f;
    for (size_t i = 0; i < n; i++)
        std::memcpy(bin.data() + 4 + 4 * i, &v, 4);
    return bin;
}

struct Loaded {
    int rc;
    std::string error;
};

Loaded load(tnn::Net &net, const std::string &param, const std::vector<uint8_t> &bin = {})
{
    if (net.load_param_text(param.data(), param.size()) != 0)
        return {-1, net.error()};
    if (net.load_model_data(bin.data(), bin.size()) != 0)
        return {-2, net.error()};
    return {0, ""};
}

struct RefusedCase {
    const char *name;
    std::string param;
    size_t weight_count;
    int rc;              // -1 refused with the .param, -2 with the weights (the trial run)
    const char *message; // a part of the error line
};

class Refused : public testing::TestWithParam<RefusedCase> {};

TEST_P(Refused, AtLoadNamingTheLayer)
{
    const RefusedCase &c = GetParam();
    tnn::Net net;
    const Loaded r = load(net, c.param, c.weight_count ? weights(c.weight_count)
                                                         : std::vector<uint8_t>{});
    EXPECT_EQ(r.rc, c.rc) << r.error;
    EXPECT_NE(r.error.find(c.message), std::string::npos) << r.error;
    EXPECT_NE(r.error.find("layer 'x'"), std::string::npos) << r.error;
    EXPECT_EQ(net.layer_count(), 0u); // nothing stays loaded
}

const std::string kHead = "7767517\n2 2\nInput in 0 1 data ";

INSTANTIATE_TEST_SUITE_P(
    Limits, Refused,
    testing::Values(
        // Integers written as floats: ncnn would take the float's bits as the integer.
        RefusedCase{"FloatPad", kHead + "0=8 1=8\nConvolution x 1 1 data out 0=2 1=3 4=.234 6=18",
                    0, -1, "parameter 4 is an integer but is written as a float"},
        RefusedCase{"FloatKernel", kHead + "0=8 1=8\nPooling x 1 1 data out 0=0 1=1e30", 0, -1,
                    "parameter 1 is an integer but is written as a float"},
        RefusedCase{"FloatArrayElement",
                    kHead + "0=8 1=8\nCrop x 1 1 data out -23309=1,2.0 -23310=1,4", 0, -1,
                    "parameter 9 is an integer but is written as a float"},
        RefusedCase{"FloatInputShape", "7767517\n1 1\nInput x 0 1 data 0=80.0", 0, -1,
                    "parameter 0 is an integer but is written as a float"},
        // num_output x kernel size overflowed to 0 before the weight size was divided by it.
        RefusedCase{"ConvolutionWeightProduct",
                    kHead + "0=8 1=8\nConvolution x 1 1 data out 0=2097152 1=2097152 11=4194304 "
                            "6=4",
                    0, -1, "num_output x kernel size"},
        RefusedCase{"DepthWiseWeightProduct",
                    kHead + "0=8 1=8\nConvolutionDepthWise x 1 1 data out 0=2097152 1=2097152 "
                            "11=4194304 6=4 7=1",
                    0, -1, "num_output x kernel size"},
        RefusedCase{"DeconvolutionWeightProduct",
                    kHead + "0=8 1=8\nDeconvolution x 1 1 data out 0=2097152 1=2097152 "
                            "11=4194304 6=4",
                    0, -1, "num_output x kernel size"},
        // A 50-byte model asking for terabytes of output (and years of work) by its padding.
        RefusedCase{"PoolingOutput",
                    kHead + "0=4 1=4\nPooling x 1 1 data out 0=0 1=268451840 3=268451840", 0, -2,
                    "multiply-adds (the runner's limit)"},
        RefusedCase{"AdaptivePoolingOutput",
                    kHead + "0=8 1=8 2=4\nPooling x 1 1 data out 0=1 7=1 8=4018 18=4018", 0, -2,
                    "exceeds the limit of one blob (64 MiB)"},
        RefusedCase{"DeclaredInput", "7767517\n1 1\nInput x 0 1 data 0=10000 1=10000 2=1", 0,
                    -2, "exceeds the limit of one blob (64 MiB)"},
        // 256 x 256 x 64 -> 64 channels, 3x3: 2.4 G multiply-adds.
        RefusedCase{"ConvolutionWork",
                    kHead + "0=256 1=256 2=64\nConvolution x 1 1 data out 0=64 1=3 4=1 6=36864",
                    36864, -2, "multiply-adds (the runner's limit)"},
        // 2,048 rows of 4,096 -> 256: 2.1 G multiply-adds.
        RefusedCase{"InnerProductWork",
                    kHead + "0=4096 1=2048\nInnerProduct x 1 1 data out 0=256 2=1048576",
                    1048576, -2, "multiply-adds (the runner's limit)"},
        // 2 x 2,100 kernels dilated across 4,001 columns of a 4,096-wide input: only 96
        // outputs per row, but the stride-1 loops compute whole padded rows: 1.1 G.
        RefusedCase{"DilatedConvolutionWork",
                    kHead + "0=4096 1=64\nConvolution x 1 1 data out 0=2100 1=2 11=1 2=4000 "
                            "6=4200",
                    4200, -2, "multiply-adds (the runner's limit)"},
        // One output column per 4,096-wide row, but each output row first reduces 512 input
        // rows along their whole width: 1.08 G.
        RefusedCase{"PoolingRowWork",
                    kHead + "0=4096 1=1024\nPooling x 1 1 data out 0=0 1=1 11=512 2=4096 12=1 5=1",
                    0, -2, "multiply-adds (the runner's limit)"},
        // One 4 Mi-value blob read 300 times by one layer: 1.26 G values read, no new memory.
        RefusedCase{"RepeatedInputReads",
                    kHead + "0=2048 1=2048\nEltwise x 300 1" + [] {
                        std::string s;
                        for (int i = 0; i < 300; i++)
                            s += " data";
                        return s;
                    }() + " out 0=1",
                    0, -2, "counting every value read and written"},
        // Six blobs of 48 MiB: each fits, together they pass 256 MiB.
        RefusedCase{"NetworkMemory",
                    "7767517\n6 6\nInput in 0 1 b0 0=2048 1=2048 2=3\nReLU r1 1 1 b0 b1\n"
                    "ReLU r2 1 1 b1 b2\nReLU r3 1 1 b2 b3\nReLU r4 1 1 b3 b4\n"
                    "ReLU x 1 1 b4 b5",
                    0, -2, "more than the limit of 256 MiB"}),
    [](const testing::TestParamInfo<RefusedCase> &i) { return std::string(i.param.name); });

TEST(Limits, FloatsWhereFloatsBelongStillLoad)
{
    tnn::Net net;
    const Loaded r = load(net, kHead + "0=8 1=8\nClip x 1 1 data out 0=-1.0 1=1.5e+00");
    EXPECT_EQ(r.rc, 0) << r.error;
}

TEST(Limits, WithoutADeclaredShapeTheFirstInferenceRefuses)
{
    tnn::Net net;
    const Loaded r =
        load(net, "7767517\n2 2\nInput in 0 1 data\nPooling x 1 1 data out 0=1 7=1 8=4018 18=4018");
    ASSERT_EQ(r.rc, 0) << r.error;
    tnn::Mat in;
    ASSERT_TRUE(in.create(8, 8, 4));
    in.fill(1.f);
    ASSERT_EQ(net.input("data", in), 0);
    tnn::Mat out;
    EXPECT_NE(net.extract("out", out), 0);
    EXPECT_NE(net.error().find("layer 'x' (Pooling)"), std::string::npos) << net.error();
    EXPECT_NE(net.error().find("exceeds the limit of one blob"), std::string::npos) << net.error();
}

TEST(Limits, WorkIsCountedPerInference)
{
    // 128 x 128 x 32 -> 32 channels, 3x3 is 151 M multiply-adds: far below the limit, and
    // inference after inference stays below it (the count starts again with each input).
    tnn::Net net;
    const Loaded r = load(net, kHead + "0=128 1=128 2=32\nConvolution x 1 1 data out 0=32 1=3 "
                                       "4=1 6=9216",
                          weights(9216));
    ASSERT_EQ(r.rc, 0) << r.error;
    tnn::Mat in, out;
    ASSERT_TRUE(in.create(128, 128, 32));
    in.fill(1.f);
    for (int i = 0; i < 10; i++) {
        ASSERT_EQ(net.input("data", in), 0);
        ASSERT_EQ(net.extract("out", out), 0) << net.error();
    }
}

TEST(Limits, ManyOutputChannelsOfATinyImageNeedNoHugeBuffer)
{
    // 2 -> 524,288 channels of one pixel: 4 MB of weights, a 2 MB output. The packed
    // convolution once sized its result buffer for 32,768 rows of every channel (64 GB).
    const int n = 524288;
    tnn::Net net;
    const Loaded r = load(net, kHead + "0=1 1=1 2=2\nConvolution x 1 1 data out 0=524288 1=1 "
                                       "6=1048576",
                          weights(2 * (size_t)n));
    ASSERT_EQ(r.rc, 0) << r.error;
    tnn::Mat in, out;
    ASSERT_TRUE(in.create(1, 1, 2));
    in.data()[0] = 1.f, in.data()[1] = 2.f;
    ASSERT_EQ(net.input("data", in), 0);
    ASSERT_EQ(net.extract("out", out), 0) << net.error();
    ASSERT_EQ(out.c, n);
    EXPECT_FLOAT_EQ(out.data()[0], 0.03f);
    EXPECT_FLOAT_EQ(out.data()[n - 1], 0.03f);
}

TEST(Limits, WorkBuffersCountInTheNetworkMemory)
{
    // Padding one pixel to 4,000 x 4,000 is a 64 MB copy that each convolution keeps for the
    // next inference, while its blobs hold one value: the fifth passes 256 MiB.
    std::string param = "7767517\n6 6\nInput in 0 1 b0 0=1 1=1\n";
    std::vector<uint8_t> bin;
    for (int i = 0; i < 5; i++) {
        param += "Convolution " + std::string(i == 4 ? "x" : "c" + std::to_string(i)) + " 1 1 b" +
                 std::to_string(i) + " b" + std::to_string(i + 1) + " 0=1 1=1 3=4000 4=1999 6=1\n";
        const std::vector<uint8_t> w = weights(1);
        bin.insert(bin.end(), w.begin(), w.end());
    }
    tnn::Net net;
    const Loaded r = load(net, param, bin);
    EXPECT_EQ(r.rc, -2);
    EXPECT_NE(r.error.find("layer 'x': the network's weights, blobs and work buffers need"),
              std::string::npos)
        << r.error;
}

TEST(Limits, AWeightFileLargerThanTheNetworkIsNotReadWhole)
{
    const std::string dir = tovik_test::temp_dir("nn_limits_big_file");
    const std::string bin = dir + "/model.bin";
    tovik_test::write_file(bin, "");
    std::filesystem::resize_file(bin, tnn::kMaxNetBytes + 1); // sparse
    tnn::Net net;
    const std::string param = kHead + "0=8 1=8\nReLU x 1 1 data out";
    ASSERT_EQ(net.load_param_text(param.data(), param.size()), 0);
    EXPECT_NE(net.load_model(bin), 0);
    EXPECT_NE(net.error().find("larger than the limit of the whole network (256 MiB)"),
              std::string::npos)
        << net.error();
}

TEST(Limits, MatRefusesWhatOverflowsOrExceedsABlob)
{
    tnn::Mat m;
    EXPECT_FALSE(m.create(65536, 65536, 65536));                 // wraps 64 bits in bytes
    EXPECT_FALSE(m.create_shape(4, 1 << 30, 1 << 30, 1 << 30, 1 << 30, 4));
    EXPECT_FALSE(m.create((int)(tnn::kMaxBlobBytes / 4) + 1));
    EXPECT_TRUE(m.empty());
    EXPECT_TRUE(m.create((int)(tnn::kMaxBlobBytes / 4)));
}

} // namespace
