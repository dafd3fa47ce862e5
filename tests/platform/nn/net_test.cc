// The network runner's file readers and execution: the parameter token rules, the weight
// buffer tags, and clean failures on bad files.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "platform/nn/modelbin_data.h"
#include "platform/nn/net.h"
#include "platform/nn/paramdict_text.h"
#include "platform/nn/tensor_file.h"
#include "tests/support/test_support.h"

namespace {

using tnn::Mat;
using tnn::ParamDict;

uint32_t bits_of(float f)
{
    uint32_t u;
    std::memcpy(&u, &f, 4);
    return u;
}

int read_params(const std::string &text, ParamDict &pd, std::string &err)
{
    tnn::TextCursor cur(text.data(), text.size());
    return cur.read_params(pd, err);
}

TEST(ParamText, KeepsTheWrittenKindAndReinterpretsBits)
{
    ParamDict pd;
    std::string err;
    ASSERT_EQ(read_params("0=10.0 1=6 2=1e-3 4=-7 5=0x10 7=3 7=9", pd, err), 0) << err;
    EXPECT_EQ(pd.get(0, 0), (int)bits_of(10.f)); // a float read as int: its bits
    EXPECT_EQ(pd.get(1, 0.f), 8.40779079e-45f);   // an int read as float: its bits
    EXPECT_EQ(pd.get(1, 0), 6);
    EXPECT_FLOAT_EQ(pd.get(2, 0.f), 1e-3f);
    EXPECT_EQ(pd.get(4, 0), -7);
    EXPECT_EQ(pd.get(5, 1), 0); // parsing stops at the first non-digit
    EXPECT_EQ(pd.get(7, 0), 9); // a repeated id replaces the earlier value
    EXPECT_EQ(pd.get(3, 42), 42);
    EXPECT_EQ(pd.get(3, 2.5f), 2.5f);
}

TEST(ParamText, Arrays)
{
    ParamDict pd;
    std::string err;
    ASSERT_EQ(read_params("-23310=2,0,6 -23301=3,1.0,5,-2 3=1,2.5,3 4=1.5,3 -23305=0 6=7", pd,
                          err),
              0)
        << err;
    // Old style: each element keeps its own kind.
    EXPECT_EQ(pd.get_ints(10), (std::vector<int>{0, 6}));
    EXPECT_EQ(pd.get_floats(10)[1], 8.40779079e-45f);
    std::vector<float> f1 = pd.get_floats(1);
    ASSERT_EQ(f1.size(), 3u);
    EXPECT_EQ(f1[0], 1.f);
    EXPECT_EQ(pd.get_ints(1)[1], 5);
    EXPECT_EQ(pd.get_ints(1)[2], -2);
    // New style: every element takes the first one's kind.
    EXPECT_EQ(pd.get_ints(3), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(pd.get_floats(4), (std::vector<float>{1.5f, 3.f}));
    // An empty old-style array is absent.
    EXPECT_FALSE(pd.has(5));
    // Asking for the other shape: a scalar as array is empty, an array as scalar is 0.
    EXPECT_TRUE(pd.get_ints(6).empty());
    EXPECT_EQ(pd.get(3, 99), 0);
}

TEST(ParamText, Strings)
{
    ParamDict pd;
    std::string err;
    ASSERT_EQ(read_params("6=\"1, 2 ,w\" 19=abc,def 20=inf 0=1", pd, err), 0) << err;
    EXPECT_EQ(pd.get_string(6, ""), "1, 2 ,w");
    EXPECT_EQ(pd.get_string(19, ""), "abc,def");
    EXPECT_EQ(pd.get_string(20, ""), "inf");
    EXPECT_EQ(pd.get(0, 0), 1);
}

TEST(ParamText, ListEndsAtTheNextLayer)
{
    std::string text = "0=1 1=2.5\nReLU r 1 1 a b";
    tnn::TextCursor cur(text.data(), text.size());
    ParamDict pd;
    std::string err, tok;
    ASSERT_EQ(cur.read_params(pd, err), 0) << err;
    ASSERT_TRUE(cur.token(tok));
    EXPECT_EQ(tok, "ReLU");
    EXPECT_EQ(cur.line(), 2);
}

TEST(ParamText, RejectsMalformedValues)
{
    const char *bad[] = {
        "32=1",                 // key beyond the 32 slots
        "-1=1",                 // key that is neither an id nor an array id
        "-23332=1,1",           // array key beyond the slots
        "0=1234567890123456",   // value longer than 15 characters
        "0=",                   // empty value
        "-23300=3,1,2",         // fewer elements than the count
        "-23300=1,1,2",         // more elements than the count
        "-23300=x",             // bad count
        "6=\"open",             // string without its closing quote
        "0=#5",                 // not a number
        "0=1,,2",               // empty array element
    };
    for (const char *t : bad) {
        ParamDict pd;
        std::string err;
        EXPECT_EQ(read_params(t, pd, err), -1) << t;
        EXPECT_FALSE(err.empty()) << t;
    }
}

// Builds a weight file from pieces.
struct Bin {
    std::vector<uint8_t> b;
    Bin &u32(uint32_t v)
    {
        b.insert(b.end(), (uint8_t *)&v, (uint8_t *)&v + 4);
        return *this;
    }
    Bin &f32(float v) { return u32(bits_of(v)); }
    Bin &u16(uint16_t v)
    {
        b.insert(b.end(), (uint8_t *)&v, (uint8_t *)&v + 2);
        return *this;
    }
    Bin &u8(uint8_t v)
    {
        b.push_back(v);
        return *this;
    }
    Bin &pad()
    {
        while (b.size() % 4)
            b.push_back(0);
        return *this;
    }
};

TEST(WeightFile, DecodesEveryTagWithPadding)
{
    Bin bin;
    bin.u32(0).f32(1.5f).f32(-2.f);                                 // fp32
    bin.u32(0x01306B47).u16(0x3c00).u16(0x0001).u16(0xfc00).pad();  // fp16: 1, min subnormal, -inf
    bin.u32(0x000D4B38).u8(0x81).u8(5).u8(0x7f).pad();              // int8 x3, padded
    bin.u32(0x0002C056).f32(7.f);                                   // fp32 for quantization
    bin.u32(1);                                                     // lookup table
    for (int i = 0; i < 256; i++)
        bin.f32(i * 0.5f);
    bin.u8(3).u8(255).pad();
    bin.f32(9.f).f32(10.f); // raw

    tnn::DataModelBin mb(bin.b.data(), bin.b.size());
    Mat m;
    ASSERT_EQ(mb.load(2, 0, m), 0);
    EXPECT_EQ(m.data()[0], 1.5f);
    EXPECT_EQ(m.data()[1], -2.f);
    ASSERT_EQ(mb.load(3, 0, m), 0);
    EXPECT_EQ(m.data()[0], 1.f);
    EXPECT_EQ(m.data()[1], std::ldexp(1.f, -24));
    EXPECT_EQ(m.data()[2], -INFINITY);
    ASSERT_EQ(mb.load(3, 0, m), 0);
    ASSERT_EQ(m.elemsize, 1u);
    EXPECT_EQ(m.data_i8()[0], -127);
    EXPECT_EQ(m.data_i8()[2], 127);
    ASSERT_EQ(mb.load(1, 0, m), 0);
    EXPECT_EQ(m.data()[0], 7.f);
    ASSERT_EQ(mb.load(2, 0, m), 0);
    EXPECT_EQ(m.data()[0], 1.5f);
    EXPECT_EQ(m.data()[1], 127.5f);
    ASSERT_EQ(mb.load(2, 1, m), 0);
    EXPECT_EQ(m.data()[0], 9.f);
    EXPECT_EQ(m.data()[1], 10.f);
    EXPECT_EQ(mb.offset(), bin.b.size());
    EXPECT_EQ(mb.load(1, 1, m), -1); // nothing left
}

TEST(WeightFile, HalfConversionIsExact)
{
    EXPECT_EQ(tnn::half_to_float(0x7bff), 65504.f);
    EXPECT_EQ(tnn::half_to_float(0x03ff), std::ldexp(1023.f, -24)); // largest subnormal
    EXPECT_EQ(tnn::half_to_float(0x8000), -0.f);
    EXPECT_TRUE(std::signbit(tnn::half_to_float(0x8000)));
    EXPECT_TRUE(std::isnan(tnn::half_to_float(0x7e00)));
}

TEST(WeightFile, ShortOrBadBuffersFail)
{
    struct Case {
        const char *what;
        Bin bin;
        int n, type;
    } cases[] = {
        {"fp32 data short", Bin().u32(0).f32(1), 2, 0},
        {"no tag", Bin(), 1, 0},
        {"int8 data short", Bin().u32(0x000D4B38).u8(1), 2, 0},
        {"table short", Bin().u32(1).f32(0), 1, 0},
        {"raw short", Bin().f32(1), 2, 1},
        {"unknown load type", Bin().f32(1), 1, 2},
        {"negative count", Bin().f32(1), -1, 1},
    };
    for (auto &c : cases) {
        tnn::DataModelBin mb(c.bin.b.data(), c.bin.b.size());
        Mat m;
        EXPECT_EQ(mb.load(c.n, c.type, m), -1) << c.what;
    }
}

const char kTwoBranches[] = "7767517\n"
                            "4 4\n"
                            "Input in_a 0 1 a\n"
                            "Input in_b 0 1 b\n"
                            "ReLU relu_a 1 1 a ra 0=0.5\n"
                            "Clip clip_b 1 1 b cb 0=-1.0 1=1.0\n";

Mat vec(std::vector<float> v)
{
    Mat m;
    m.create((int)v.size());
    std::copy(v.begin(), v.end(), m.data());
    return m;
}

TEST(Net, RunsOnlyWhatTheOutputNeedsAndReusesBuffers)
{
    tnn::Net net;
    ASSERT_EQ(net.load_param_text(kTwoBranches, sizeof kTwoBranches - 1), 0) << net.error();
    ASSERT_EQ(net.load_model_data(nullptr, 0), 0) << net.error();
    Mat out;
    ASSERT_EQ(net.input("a", vec({-2, 3})), 0);
    // b was never fed; ra does not depend on it.
    ASSERT_EQ(net.extract("ra", out), 0) << net.error();
    EXPECT_EQ(out.data()[0], -1.f);
    EXPECT_EQ(out.data()[1], 3.f);
    EXPECT_EQ(net.extract("cb", out), -1);
    EXPECT_NE(net.error().find("'b'"), std::string::npos) << net.error();
    // A new input replaces the old result, computed in the same buffers.
    ASSERT_EQ(net.input("a", vec({4, -4})), 0);
    ASSERT_EQ(net.extract("ra", out), 0);
    EXPECT_EQ(out.data()[0], 4.f);
    EXPECT_EQ(out.data()[1], -2.f);
    ASSERT_EQ(net.input("b", vec({-3, 0.25f})), 0);
    ASSERT_EQ(net.extract("cb", out), 0);
    EXPECT_EQ(out.data()[0], -1.f);
    EXPECT_EQ(out.data()[1], 0.25f);
    EXPECT_EQ(net.extract("nope", out), -1);
    EXPECT_NE(net.error().find("no blob named 'nope'"), std::string::npos);
    EXPECT_EQ(net.input("nope", vec({1})), -1);
}

// Feeding by exchanging storage and reading the result in place: the caller gets the blob's
// former storage back to refill, and the result is the same blob every time.
TEST(Net, FeedsAndReadsWithoutCopying)
{
    tnn::Net net;
    ASSERT_EQ(net.load_param_text(kTwoBranches, sizeof kTwoBranches - 1), 0) << net.error();
    ASSERT_EQ(net.load_model_data(nullptr, 0), 0) << net.error();
    Mat in = vec({-2, 3});
    const float *fed = in.data();
    ASSERT_EQ(net.input_swap("a", in), 0) << net.error();
    const Mat *r = net.extract_ref("ra");
    ASSERT_NE(r, nullptr) << net.error();
    EXPECT_EQ(r->data()[0], -1.f);
    EXPECT_EQ(r->data()[1], 3.f);

    // The refilled former storage is fed next; the blob that held the first feed comes back.
    in.create(2);
    in.data()[0] = 4.f, in.data()[1] = -4.f;
    ASSERT_EQ(net.input_swap("a", in), 0) << net.error();
    EXPECT_EQ(in.data(), fed);
    EXPECT_EQ(net.extract_ref("ra"), r);
    EXPECT_EQ(r->data()[0], 4.f);
    EXPECT_EQ(r->data()[1], -2.f);

    EXPECT_EQ(net.extract_ref("nope"), nullptr);
    EXPECT_NE(net.error().find("no blob named 'nope'"), std::string::npos);
    Mat empty;
    EXPECT_EQ(net.input_swap("a", empty), -1);
}

// BatchNorm (scale 2, shift -1 on one channel) then ReLU then Clip, and a second reader of
// the BatchNorm output through a Split in another branch.
const char kFusable[] = "7767517\n"
                        "7 9\n"
                        "Input in 0 1 x\n"
                        "BatchNorm bn 1 1 x y 0=1 1=0.0\n"
                        "ReLU relu 1 1 y r\n"
                        "Clip clip 1 1 r c 0=-1.0 1=2.5\n"
                        "BatchNorm bn2 1 1 x y2 0=1 1=0.0\n"
                        "Split sp 1 2 y2 ya yb\n"
                        "Sigmoid sig 1 1 ya s\n";

TEST(Net, FusesAnActivationIntoTheLayerBeforeOnlyWhenNothingElseReadsTheBlob)
{
    Bin bin;
    for (int k = 0; k < 2; k++) // slope 2, mean 0, var 1, bias -1, for each BatchNorm
        bin.f32(2.f).f32(0.f).f32(1.f).f32(-1.f);
    Mat x = vec({-1.f, 0.25f, 1.f, 3.f});
    x.create(4, 1); // one row: one BatchNorm channel
    std::vector<std::vector<float>> results[2];
    for (bool fuse : {false, true}) {
        tnn::Net net;
        net.set_fusion(fuse);
        ASSERT_EQ(net.load_param_text(kFusable, sizeof kFusable - 1), 0) << net.error();
        ASSERT_EQ(net.load_model_data(bin.b.data(), bin.b.size()), 0) << net.error();
        ASSERT_EQ(net.input("x", x), 0);
        for (const char *blob : {"c", "s", "yb"}) {
            Mat out;
            ASSERT_EQ(net.extract(blob, out), 0) << blob << ": " << net.error();
            results[fuse].emplace_back(out.data(), out.data() + out.total());
        }
        Mat out;
        // y lies between BatchNorm and ReLU: gone when fused. r, between ReLU and Clip, is
        // kept (BatchNorm takes one activation), and so is y2, which the Split also reads.
        EXPECT_EQ(net.extract("y", out), fuse ? -1 : 0);
        if (fuse) {
            EXPECT_NE(net.error().find("'relu' (ReLU) was fused into 'bn'"), std::string::npos)
                << net.error();
        }
        EXPECT_EQ(net.extract("r", out), 0) << net.error();
        EXPECT_EQ(out.data()[0], 0.f);
        EXPECT_EQ(out.data()[3], 5.f);
        EXPECT_EQ(net.extract("y2", out), 0) << net.error();
        EXPECT_EQ(out.data()[0], -3.f);
    }
    EXPECT_EQ(results[0], results[1]);
    EXPECT_EQ(results[1][0], (std::vector<float>{0.f, 0.f, 1.f, 2.5f}));
}

// BatchNorms on a ReLU's output, one after the other (both can work in place), on the fed
// input (cannot: the caller's blob stays), on a Split's output (can), and on a blob that a
// Sigmoid also reads (cannot).
const char kInPlace[] = "7767517\n"
                        "11 12\n"
                        "Input in 0 1 x\n"
                        "ReLU relu 1 1 x a\n"
                        "BatchNorm bn1 1 1 a b 0=1 1=0.0\n"
                        "BatchNorm bn2 1 1 b c 0=1 1=0.0\n"
                        "BatchNorm bn3 1 1 x d 0=1 1=0.0\n"
                        "Split sp 1 2 c e f\n"
                        "BatchNorm bn4 1 1 e g 0=1 1=0.0\n"
                        "Sigmoid sig 1 1 f s\n"
                        "TanH th 1 1 x h\n"
                        "BatchNorm bn5 1 1 h i 0=1 1=0.0\n"
                        "Sigmoid sig2 1 1 h k\n";

TEST(Net, WorksInPlaceOnlyOnBlobsThatNothingElseReads)
{
    Bin bin;
    for (int k = 0; k < 5; k++) // slope 2, mean 0.5, var 1, bias -1
        bin.f32(2.f).f32(0.5f).f32(1.f).f32(-1.f);
    const char *outputs[] = {"g", "c", "d", "s", "i", "k", "x", "h"};
    std::vector<std::vector<float>> results[2];
    for (bool fuse : {false, true}) {
        tnn::Net net;
        net.set_fusion(fuse);
        ASSERT_EQ(net.load_param_text(kInPlace, sizeof kInPlace - 1), 0) << net.error();
        ASSERT_EQ(net.load_model_data(bin.b.data(), bin.b.size()), 0) << net.error();
        for (float sign : {1.f, -1.f}) { // a second input in the same buffers
            Mat x = vec({-1.f * sign, 0.25f * sign, 1.f * sign, 3.f * sign});
            x.create(4, 1);
            ASSERT_EQ(net.input("x", x), 0);
            for (const char *blob : outputs) {
                Mat out;
                ASSERT_EQ(net.extract(blob, out), 0) << blob << ": " << net.error();
                results[fuse].emplace_back(out.data(), out.data() + out.total());
            }
        }
        for (const char *blob : {"a", "b", "e"}) {
            Mat out;
            EXPECT_EQ(net.extract(blob, out), fuse ? -1 : 0) << blob;
            if (fuse) {
                EXPECT_NE(net.error().find("works in place on it"), std::string::npos) << net.error();
            }
        }
    }
    EXPECT_EQ(results[0], results[1]);
    // x = 3: relu 3, bn1 2 (3 - 0.5) - 1 = 4, bn2 6; the input itself is untouched.
    EXPECT_EQ(results[1][1][3], 6.f);
    EXPECT_EQ(results[1][6][3], 3.f);
}

// A strided convolution onto 16 channels (15 positions) whose output a Permute turns into
// one row per position, directly or through reshapes: fused, the convolution writes the
// Permute's output itself, channels innermost. Every variant must give the unfused result,
// for two inputs in the same buffers.
TEST(Net, ConvolutionWritesChannelsInnermostForAPermuteThatMovesThemThere)
{
    const std::string conv = "Convolution conv 1 1 x y 0=16 1=3 11=2 3=2 13=2 5=1 6=192\n";
    const std::string conv1 = "Convolution conv 1 1 x y 0=16 1=3 11=2 5=1 6=192\n"; // stride 1
    // The Permute's loop when fused; unfused it always moves the values.
    const char *as_is = "channels_last", *planes_first = "from_channels_last", *move = "move";
    const struct Case {
        const char *what;
        std::string layers;
        bool batchnorm;
        const char *fused_path;
    } cases[] = {
        {"reshape to channels x positions, swap", conv +
             "Reshape rs 1 1 y r 0=15 1=16\nPermute pm 1 1 r z 0=1\n", false, as_is},
        {"3-D, channels innermost", conv + "Permute pm 1 1 y z 0=3\n", false, as_is},
        {"two reshapes", conv + "Reshape rs 1 1 y r 0=15 1=16\nReshape rs2 1 1 r q 0=5 1=3 2=16\n"
             "Permute pm 1 1 q z 0=3\n", false, as_is},
        {"batchnorm and relu folded in", conv + "BatchNorm bn 1 1 y b 0=16\nReLU relu 1 1 b a\n"
             "Reshape rs 1 1 a r 0=15 1=16\nPermute pm 1 1 r z 0=1\n", true, as_is},
        {"rows are not the channels",
         conv + "Reshape rs 1 1 y r 0=16 1=15\nPermute pm 1 1 r z 0=1\n", false, planes_first},
        {"flattened", conv + "Reshape rs 1 1 y r 0=-1\nPermute pm 1 1 r z 0=1\n", false,
         planes_first},
        {"an order that keeps the channels outermost", conv + "Permute pm 1 1 y z 0=1\n", false,
         planes_first},
        {"the reshape is read twice", conv + "Reshape rs 1 1 y r 0=15 1=16\nSplit sp 1 2 r r1 r2\n"
             "Permute pm 1 1 r1 z 0=1\n", false, move},
        {"the convolution's output is read twice", conv + "Split sp 1 2 y y1 y2\n"
             "Permute pm 1 1 y1 z 0=3\n", false, move},
        {"stride 1 (planes are cheaper)", conv1 + "Reshape rs 1 1 y r 0=50 1=16\n"
             "Permute pm 1 1 r z 0=1\n", false, move},
    };
    Bin weights;
    weights.u32(0); // plain fp32
    for (int i = 0; i < 192; i++)
        weights.f32((float)((i * 37) % 23 - 11) * 0.125f);
    for (int o = 0; o < 16; o++)
        weights.f32(0.5f * o - 3.f);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Bin bin = weights;
        if (c.batchnorm)
            for (int part = 0; part < 4; part++) // slope, mean, var, bias per channel
                for (int o = 0; o < 16; o++)
                    bin.f32(part == 2   ? 1.f + 0.25f * o
                            : part == 0 ? 1.5f - 0.125f * o
                                        : 0.375f * o - 2.f);
        int lines = 2;
        for (char ch : c.layers)
            lines += ch == '\n';
        const std::string param = "7767517\n" + std::to_string(lines - 1) + " " +
                                  std::to_string(lines + 2) + "\nInput in 0 1 x\n" + c.layers;
        std::vector<float> results[2];
        for (bool fuse : {false, true}) {
            tnn::Net net;
            net.set_fusion(fuse);
            ASSERT_EQ(net.load_param_text(param.data(), param.size()), 0) << net.error();
            ASSERT_EQ(net.load_model_data(bin.b.data(), bin.b.size()), 0) << net.error();
            for (float sign : {1.f, -1.f}) {
                Mat x;
                x.create(12, 6, 2);
                for (size_t i = 0; i < x.total(); i++)
                    x.data()[i] = sign * (float)((i * 13) % 17) * 0.25f - 1.f;
                ASSERT_EQ(net.input("x", x), 0);
                Mat out;
                ASSERT_EQ(net.extract("z", out), 0) << net.error();
                results[fuse].insert(results[fuse].end(), out.data(), out.data() + out.total());
                results[fuse].push_back((float)out.dims);
                results[fuse].push_back((float)out.w);
                results[fuse].push_back((float)out.h);
                results[fuse].push_back((float)out.c);
            }
            // The convolution's own output blob is gone when fused (a reshape working in
            // place also takes it, for its own reason).
            const bool fused = fuse && c.fused_path != move;
            Mat y;
            const bool kept = net.extract(c.batchnorm ? "a" : "y", y) == 0;
            const bool says = net.error().find("writes it channels innermost for 'pm' (Permute)") !=
                              std::string::npos;
            EXPECT_EQ(!kept && says, fused) << net.error();
            for (size_t i = 0; i < net.layer_count(); i++) {
                if (net.layer(i).name == "pm") {
                    EXPECT_STREQ(net.layer(i).path(), fuse ? c.fused_path : move);
                }
            }
        }
        ASSERT_EQ(results[0].size(), results[1].size());
        for (size_t i = 0; i < results[0].size(); i++)
            ASSERT_EQ(bits_of(results[0][i]), bits_of(results[1][i])) << i;
    }
}

// Weights loaded again without fusion into a network that fused: the storage the layers came
// to share stays shared, and the Permute then moves the convolution's planes in place.
TEST(Net, ReloadWithoutFusionAfterChannelsInnermost)
{
    const char param[] = "7767517\n4 4\nInput in 0 1 x\n"
                         "Convolution conv 1 1 x y 0=16 1=3 11=2 3=2 13=2 5=1 6=96\n"
                         "Reshape rs 1 1 y r 0=15 1=16\nPermute pm 1 1 r z 0=1\n";
    Bin bin;
    bin.u32(0);
    for (int i = 0; i < 96 + 16; i++)
        bin.f32((float)((i * 29) % 19 - 9) * 0.25f);
    Mat x;
    x.create(12, 6, 1);
    for (size_t i = 0; i < x.total(); i++)
        x.data()[i] = (float)((i * 7) % 11) - 5.f;
    std::vector<float> results[2];
    for (int run = 0; run < 2; run++) {
        tnn::Net net;
        ASSERT_EQ(net.load_param_text(param, sizeof param - 1), 0) << net.error();
        if (run == 1) {
            ASSERT_EQ(net.load_model_data(bin.b.data(), bin.b.size()), 0) << net.error();
            net.set_fusion(false);
        }
        ASSERT_EQ(net.load_model_data(bin.b.data(), bin.b.size()), 0) << net.error();
        ASSERT_EQ(net.input("x", x), 0);
        Mat out;
        ASSERT_EQ(net.extract("z", out), 0) << net.error();
        results[run].assign(out.data(), out.data() + out.total());
    }
    EXPECT_EQ(results[0], results[1]);
}

TEST(Net, FlushesDenormalsWhileRunningOnly)
{
    const char text[] = "7767517\n2 2\nInput in 0 1 a\nDropout d 1 1 a b 0=1e-30\n";
    tnn::Net net;
    ASSERT_EQ(net.load_param_text(text, sizeof text - 1), 0) << net.error();
    ASSERT_EQ(net.load_model_data(nullptr, 0), 0);
    Mat out;
    ASSERT_EQ(net.input("a", vec({1e-10f, 1.f})), 0);
    ASSERT_EQ(net.extract("b", out), 0);
    EXPECT_EQ(out.data()[0], 0.f); // 1e-40 is a denormal
    EXPECT_EQ(out.data()[1], 1e-30f);
    volatile float x = 1e-10f;
    EXPECT_NE(x * 1e-30f, 0.f); // the caller's mode is back
}

TEST(Net, BadParamFilesFailWithTheirReason)
{
    struct Case {
        const char *text;
        const char *says;
    } cases[] = {
        {"7767518\n1 1\nInput in 0 1 a\n", "magic"},
        {"7767517\n0 1\n", "counts"},
        {"7767517\n1 x\n", "counts"},
        {"7767517\n2 2\nInput in 0 1 a\n", "ends after 1 of 2 layers"},
        {"7767517\n1 1\nInput in 0 1 a\nReLU r 1 1 a b\n", "text after the last"},
        {"7767517\n2 2\nInput in 0 1 a\nFancy f 1 1 a b\n", "line 4: unknown layer type 'Fancy'"},
        {"7767517\n2 2\nInput in 0 1 a\nReLU r 1 x a b\n", "line 4: malformed layer line"},
        {"7767517\n2 2\nInput in 0 1 a\nReLU r 1 1 a\n", "missing top blob"},
        {"7767517\n2 2\nInput in 0 1 a\nReLU r 1 1 a b 0=\n", "line 4: parameter 0: empty"},
        {"7767517\n2 1\nInput in 0 1 a\nReLU r 1 1 a b\n", "more blobs than the declared 1"},
        {"7767517\n2 2\nInput in 0 1 a\nReLU r 1 1 a a\n", "produced twice"},
        {"7767517\n2 2\nInput in 0 1 a\nSoftmax s 1 1 a b 0=1\n", "too old"},
        {"7767517\n2 2\nInput in 0 1 a\nReLU r -1 1 a b\n", "malformed layer line"},
    };
    for (const auto &c : cases) {
        tnn::Net net;
        EXPECT_EQ(net.load_param_text(c.text, std::strlen(c.text)), -1) << c.text;
        EXPECT_NE(net.error().find(c.says), std::string::npos)
            << "for:\n" << c.text << "got: " << net.error();
        EXPECT_EQ(net.layer_count(), 0u);
    }
    tnn::Net net;
    const char *t = "7767517\n2 2\nInput in 0 1 a\nFancy f 1 1 a b\n";
    net.load_param_text(t, std::strlen(t));
    EXPECT_EQ(net.unknown_type(), "Fancy");
}

TEST(Net, WeightFileShorterThanTheLayersNeedFails)
{
    const char text[] = "7767517\n2 2\nInput in 0 1 a\nBatchNorm bn 1 1 a b 0=2\n";
    tnn::Net net;
    ASSERT_EQ(net.load_param_text(text, sizeof text - 1), 0) << net.error();
    Bin bin;
    for (int i = 0; i < 7; i++) // needs 4 x 2 floats
        bin.f32(1.f);
    EXPECT_EQ(net.load_model_data(bin.b.data(), bin.b.size()), -1);
    EXPECT_NE(net.error().find("'bn' (BatchNorm)"), std::string::npos) << net.error();
    EXPECT_NE(net.error().find("shorter"), std::string::npos) << net.error();
    Mat out;
    EXPECT_EQ(net.extract("b", out), -1);
}

TEST(Net, MissingFilesFail)
{
    tnn::Net net;
    EXPECT_EQ(net.load_param("/nonexistent/model.param"), -1);
    EXPECT_NE(net.error().find("cannot read /nonexistent/model.param"), std::string::npos);
    EXPECT_EQ(net.load_model("/nonexistent/model.bin"), -1);
}

TEST(Net, ParamAndWeightsFromFiles)
{
    std::string dir = tovik_test::temp_dir("net_files");
    tovik_test::write_file(dir + "/m.param", kTwoBranches);
    tovik_test::write_file(dir + "/m.bin", "");
    tnn::Net net;
    ASSERT_EQ(net.load_param(dir + "/m.param"), 0) << net.error();
    ASSERT_EQ(net.load_model(dir + "/m.bin"), 0) << net.error();
    Mat out;
    ASSERT_EQ(net.input("b", vec({2})), 0);
    ASSERT_EQ(net.extract("cb", out), 0);
    EXPECT_EQ(out.data()[0], 1.f);
}

TEST(TensorFile, RoundTripAndSizeCheck)
{
    std::string dir = tovik_test::temp_dir("tensor_file");
    Mat m;
    m.create(3, 2, 2);
    for (size_t i = 0; i < m.total(); i++)
        m.data()[i] = (float)i;
    ASSERT_EQ(tnn::write_tensor_file(dir + "/t.tensor", m), 0);
    Mat r;
    std::string err;
    ASSERT_EQ(tnn::read_tensor_file(dir + "/t.tensor", r, err), 0) << err;
    EXPECT_EQ(r.dims, 3);
    EXPECT_EQ(r.w, 3);
    EXPECT_EQ(r.c, 2);
    EXPECT_EQ(r.data()[11], 11.f);
    // One float missing.
    std::string bytes(24 + 4 * 11, '\0');
    std::memcpy(&bytes[0], "TNSR", 4);
    uint32_t head[5] = {3, 3, 2, 1, 2};
    std::memcpy(&bytes[4], head, 20);
    tovik_test::write_file(dir + "/short.tensor", bytes);
    EXPECT_EQ(tnn::read_tensor_file(dir + "/short.tensor", r, err), -1);
}

} // namespace
