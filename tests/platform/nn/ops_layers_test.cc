// The element-wise, shape and sequence layers where the corpus leaves a fault uncovered: bad
// parameters and inputs that must fail cleanly (never read past a blob), and a few rules the
// corpus cases do not reach (rank rules, depth padding, run-time shape expressions).
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "platform/nn/layers/shape_expr.h"
#include "platform/nn/net.h"

namespace {

using tnn::Mat;

// Sizes the blob through create_shape with the given rank and sizes (the trailing 4 is passed as
// it is) and fills it with first, first+1, ... in data() order. A test can then tell where an
// element ended up from its value: blob(2, 4, 6) holds 0..23.
Mat blob(int dims, int w, int h = 1, int d = 1, int c = 1, float first = 0.f)
{
    Mat m;
    m.create_shape(dims, w, h, d, c, 4);
    for (size_t i = 0; i < m.total(); i++)
        m.data()[i] = first + (float)i;
    return m;
}

// Copies the floats' bytes as they lie in memory, 4 per float, to use as model data. The memcpy is
// skipped for an empty list, so floats({}) gives an empty buffer.
std::vector<uint8_t> floats(const std::vector<float> &v)
{
    std::vector<uint8_t> b(v.size() * 4);
    if (!v.empty())
        std::memcpy(b.data(), v.data(), b.size());
    return b;
}

// One layer fed by Input blobs in0, in1, ...; its first output must be called "out".
struct OneLayer {
    tnn::Net net;
    std::string err;

    // Loads; false with the reason in err.
    bool load(const std::string &layer, size_t inputs, const std::vector<uint8_t> &bin = {})
    {
        // The layer count is inputs + 1: one Input layer per fed blob, plus the layer under test.
        // Each Input names its blob in<i>, which is the name run feeds by.
        std::string text = "7767517\n" + std::to_string(inputs + 1) + " 16\n";
        for (size_t i = 0; i < inputs; i++)
            text += "Input in" + std::to_string(i) + " 0 1 in" + std::to_string(i) + "\n";
        text += layer + "\n";
        // The param text is loaded before the weights. An empty bin is still loaded, so a layer
        // that needs weights fails here instead of at inference.
        if (net.load_param_text(text.data(), text.size()) != 0 ||
            net.load_model_data(bin.data(), bin.size()) != 0) {
            err = net.error();
            return false;
        }
        return true;
    }

    // Runs; false with the reason in err.
    bool run(const std::vector<Mat> &in, Mat &out, const std::string &top = "out")
    {
        // Inputs are matched by position (in[i] goes to blob in<i>), and the first refused input
        // stops the run with that error.
        for (size_t i = 0; i < in.size(); i++)
            if (net.input("in" + std::to_string(i), in[i]) != 0) {
                err = net.error();
                return false;
            }
        // The default top is "out"; the Recurrent test extracts "hn" to reach a second output.
        if (net.extract(top, out) != 0) {
            err = net.error();
            return false;
        }
        return true;
    }
};

// Recurrent weight blocks of the given sizes, each behind the fp32 tag.
std::vector<uint8_t> tagged(const std::vector<size_t> &sizes)
{
    std::vector<float> v;
    for (size_t n : sizes) {
        v.push_back(0.f); // the fp32 tag
        for (size_t i = 0; i < n; i++)
            v.push_back(0.01f * (float)(i % 7));
    }
    return floats(v);
}

// One inference failure case: the param line to load, the blobs to feed, a fragment the error must
// contain, and the model bytes, if any.
struct BadRun {
    const char *what;
    const char *layer;
    std::vector<Mat> inputs;
    const char *reason; // part of the message
    std::vector<uint8_t> bin;
};

// gtest calls this overload when it prints a parameter, so a failing case is shown by its what
// text instead of a byte dump.
void PrintTo(const BadRun &c, std::ostream *os) { *os << c.what; }

class FailsCleanly : public ::testing::TestWithParam<BadRun> {};

// The layer must load, and only running it may fail. These cases therefore check that bad shapes
// are caught at inference with a message, not at load time and not by reading past a blob.
TEST_P(FailsCleanly, AtInference)
{
    const BadRun &c = GetParam();
    OneLayer n;
    ASSERT_TRUE(n.load(c.layer, c.inputs.size(), c.bin)) << n.err;
    Mat out;
    EXPECT_FALSE(n.run(c.inputs, out)) << c.what;
    EXPECT_NE(n.err.find(c.reason), std::string::npos) << c.what << ": " << n.err;
}

// The empty bin in most cases means the layer carries no weights. In the GRU input width case,
// 1=24 with hidden 2 and three gates fits an input 24 / (3 * 2) = 4 wide, while the blob is 5
// wide.
INSTANTIATE_TEST_SUITE_P(
    Layers, FailsCleanly,
    ::testing::Values(
        BadRun{"reshape product", "Reshape r 1 1 in0 out 0=5 1=5", {blob(3, 7, 6, 1, 4)}, "cannot reshape", {}},
        BadRun{"reshape inferred size", "Reshape r 1 1 in0 out 0=-1 1=5", {blob(3, 7, 6, 1, 4)}, "cannot infer", {}},
        BadRun{"reshape two unknowns", "Reshape r 1 1 in0 out 0=-1 1=-1", {blob(2, 4, 6)}, "more than one", {}},
        BadRun{"reshape expression input", "Reshape r 1 1 in0 out 6=\"1w,-1\"", {blob(2, 4, 6)}, "absent", {}},
        BadRun{"slice sizes beyond the axis", "Slice s 1 2 in0 out o1 -23300=2,4,4", {blob(2, 7, 6)}, "does not fit", {}},
        BadRun{"slice too few sizes", "Slice s 1 2 in0 out o1 -23300=1,2", {blob(2, 7, 6)}, "slices lists", {}},
        BadRun{"slice index beyond the axis", "Slice s 1 2 in0 out o1 1=1 -23302=1,9", {blob(2, 7, 6)}, "outside", {}},
        BadRun{"slice indices backwards", "Slice s 1 3 in0 out o1 o2 -23302=2,4,2", {blob(1, 7)}, "out of order", {}},
        BadRun{"slice axis", "Slice s 1 2 in0 out o1 1=2 -23300=2,-233,-233", {blob(2, 7, 6)}, "axis 2", {}},
        BadRun{"crop offset beyond w", "Crop c 1 1 in0 out 0=5 6=3 3=-233 4=-233", {blob(2, 7, 5)}, "does not fit", {}},
        BadRun{"crop numpy start beyond", "Crop c 1 1 in0 out -23309=1,9 -23310=1,-233", {blob(1, 7)}, "does not fit", {}},
        BadRun{"crop numpy empty range", "Crop c 1 1 in0 out -23309=1,4 -23310=1,2", {blob(1, 7)}, "does not fit", {}},
        BadRun{"crop numpy axis", "Crop c 1 1 in0 out -23309=1,1 -23310=1,2 -23311=1,3", {blob(2, 7, 5)}, "outside", {}},
        BadRun{"crop default sizes are empty", "Crop c 1 1 in0 out 0=1", {blob(2, 7, 5)}, "does not fit", {}},
        BadRun{"crop reference too small", "Crop c 2 1 in0 in1 out 0=-233", {blob(3, 7, 6, 1, 4), blob(1, 2)}, "holds 2", {}},
        BadRun{"crop reference larger", "Crop c 2 1 in0 in1 out 0=1", {blob(2, 7, 5), blob(2, 7, 5)}, "does not fit", {}},
        BadRun{"concat sizes", "Concat c 2 1 in0 in1 out 0=0", {blob(2, 7, 6), blob(2, 8, 5)}, "cannot join", {}},
        BadRun{"concat ranks", "Concat c 2 1 in0 in1 out 0=0", {blob(2, 7, 6), blob(3, 7, 6, 1, 2)}, "cannot join", {}},
        BadRun{"concat axis", "Concat c 2 1 in0 in1 out 0=2", {blob(2, 7, 6), blob(2, 7, 6)}, "axis 2", {}},
        BadRun{"binaryop sizes", "BinaryOp b 2 1 in0 in1 out 0=0", {blob(2, 7, 6), blob(2, 7, 5)}, "cannot broadcast", {}},
        BadRun{"binaryop 1-D along w", "BinaryOp b 2 1 in0 in1 out 0=2", {blob(3, 7, 6, 1, 4), blob(1, 6)}, "cannot broadcast", {}},
        BadRun{"eltwise shapes", "Eltwise e 2 1 in0 in1 out 0=1", {blob(2, 7, 6), blob(1, 42)}, "differs", {}},
        BadRun{"eltwise coeffs", "Eltwise e 3 1 in0 in1 in2 out 0=1 -23301=2,1.0,2.0", {blob(1, 3), blob(1, 3), blob(1, 3)}, "coeffs", {}},
        BadRun{"padding beyond any size", "Padding p 1 1 in0 out 2=2147483647 3=2147483647", {blob(1, 3)}, "too large", {}},
        BadRun{"reshape sizes beyond the input", "Reshape r 1 1 in0 out 0=2147483647 1=2147483647 2=-1", {blob(1, 6)}, "exceed", {}},
        BadRun{"crop offsets from the far end", "Crop c 1 1 in0 out 0=-2147483647 6=-2147483647 3=-233", {blob(1, 7)}, "does not fit", {}},
        BadRun{"reflect beyond the edge", "Padding p 1 1 in0 out 2=3 4=2", {blob(1, 3)}, "reflect", {}},
        BadRun{"per-channel values short", "Padding p 1 1 in0 out 7=1 6=1", {blob(3, 2, 2, 1, 1)}, "per-channel", floats({5.f})},
        BadRun{"permute order for rank", "Permute p 1 1 in0 out 0=3", {blob(2, 7, 6)}, "needs a 3-D", {}},
        BadRun{"expanddims repeated axis", "ExpandDims e 1 1 in0 out -23303=2,0,0", {blob(1, 7)}, "repeated", {}},
        BadRun{"matmul inner sizes", "MatMul m 2 1 in0 in1 out", {blob(2, 7, 5), blob(2, 6, 6)}, "cannot multiply", {}},
        BadRun{"matmul batches", "MatMul m 2 1 in0 in1 out", {blob(3, 7, 5, 1, 3), blob(3, 6, 7, 1, 2)}, "clash", {}},
        BadRun{"gemm inner sizes", "Gemm g 2 1 in0 in1 out", {blob(2, 7, 5), blob(2, 6, 6)}, "but B is", {}},
        BadRun{"gemm 4-D operand", "Gemm g 2 1 in0 in1 out", {blob(4, 7, 5, 2, 2), blob(2, 6, 7)}, "not a matrix", {}},
        BadRun{"gru input width", "GRU g 1 1 in0 out 0=2 1=24", {blob(2, 5, 3)}, "the weights want", tagged({24, 8, 12})},
        BadRun{"gru initial state", "GRU g 2 1 in0 in1 out 0=2 1=24 2=2", {blob(2, 2, 3), blob(2, 2, 1)}, "initial state", tagged({24, 16, 24})}),
    [](const ::testing::TestParamInfo<BadRun> &i) {
        // gtest accepts only letters, digits and underscores in parameter names, so every other
        // character becomes '_'; "reshape product" becomes reshape_product. The what strings must
        // therefore stay distinct after this mapping.
        std::string s = i.param.what;
        for (char &ch : s)
            if (!isalnum((unsigned char)ch))
                ch = '_';
        return s;
    });

// Recurrent weights with int8 input and recurrent blocks: xc, bias (fp32), hc, then `scales`
// raw floats (both per-row scale lists when complete).
std::vector<uint8_t> int8_blocks(const std::vector<int8_t> &xc, const std::vector<float> &bias,
                                 const std::vector<int8_t> &hc, size_t scales,
                                 const std::vector<float> &scale_values = {})
{
    // u32 appends a word's bytes in memory order, and f32 appends a float's bits the same way. q8
    // writes the fixed tag word, then the int8 values, then zero bytes up to a multiple of 4.
    // Twelve values need no padding; ten would get two zero bytes.
    std::vector<uint8_t> b;
    auto u32 = [&b](uint32_t v) { b.insert(b.end(), (uint8_t *)&v, (uint8_t *)&v + 4); };
    auto f32 = [&u32](float f) {
        uint32_t u;
        std::memcpy(&u, &f, 4);
        u32(u);
    };
    auto q8 = [&](const std::vector<int8_t> &q) {
        u32(0x000D4B38);
        for (int8_t v : q)
            b.push_back((uint8_t)v);
        while (b.size() % 4)
            b.push_back(0);
    };
    // The order is the input block, a zero word before the untagged bias floats, the recurrent
    // block, and finally the raw scale floats with no tag.
    q8(xc);
    u32(0);
    for (float v : bias)
        f32(v);
    q8(hc);
    // Positions past scale_values are filled with 100. A count below what the layer needs, as in
    // the GRU scales case, leaves the scale lists short.
    for (size_t i = 0; i < scales; i++)
        f32(i < scale_values.size() ? scale_values[i] : 100.f);
    return b;
}

// One load failure case: param line, model bytes, and a fragment the load error must contain.
struct BadLoad {
    const char *what;
    const char *layer;
    std::vector<uint8_t> bin;
    const char *reason;
};

void PrintTo(const BadLoad &c, std::ostream *os) { *os << c.what; }

class RefusesToLoad : public ::testing::TestWithParam<BadLoad> {};

// Every case here is fed one Input blob, and the failure must come from load itself, with a reason
// naming the bad parameter or block.
TEST_P(RefusesToLoad, WithAReason)
{
    const BadLoad &c = GetParam();
    OneLayer n;
    EXPECT_FALSE(n.load(c.layer, 1, c.bin)) << c.what;
    EXPECT_NE(n.err.find(c.reason), std::string::npos) << c.what << ": " << n.err;
}

INSTANTIATE_TEST_SUITE_P(
    Layers, RefusesToLoad,
    ::testing::Values(
        BadLoad{"reshape without sizes", "Reshape r 1 1 in0 out", {}, "no output size"},
        BadLoad{"reshape bad expression", "Reshape r 1 1 in0 out 6=\"foo(1)\"", {}, "unknown function"},
        BadLoad{"permute order", "Permute p 1 1 in0 out 0=24", {}, "order_type"},
        BadLoad{"binaryop op", "BinaryOp b 1 1 in0 out 0=19 1=1", {}, "op_type"},
        BadLoad{"eltwise op", "Eltwise e 1 1 in0 out 0=3", {}, "op_type"},
        BadLoad{"negative padding", "Padding p 1 1 in0 out 0=-1", {}, "negative"},
        BadLoad{"padding values missing", "Padding p 1 1 in0 out 6=4", floats({1, 2, 3}), "per-channel"},
        BadLoad{"prelu slopes missing", "PReLU p 1 1 in0 out 0=4", floats({1, 2, 3}), "slopes"},
        BadLoad{"layernorm weights missing", "LayerNorm l 1 1 in0 out 0=4", floats({1, 2, 3, 4}), "gamma"},
        BadLoad{"gemm constant A size", "Gemm g 1 1 in0 out 4=1 7=0 9=3", {}, "constantM"},
        BadLoad{"gemm constant A beyond any size", "Gemm g 1 1 in0 out 4=1 7=1075000115 9=5", {}, "constant A"},
        BadLoad{"gemm quantized", "Gemm g 2 1 in0 in1 out 18=2", {}, "quantize_term"},
        BadLoad{"gemm constant B short", "Gemm g 1 1 in0 out 5=1 8=2 9=3", tagged({5}), "constant B"},
        BadLoad{"lstm weight size", "LSTM l 1 1 in0 out 0=2 1=25", {}, "weight_data_size"},
        BadLoad{"lstm int8 weights stored as float", "LSTM l 1 1 in0 out 0=2 1=24 8=2", tagged({24, 8, 16}), "must be stored as int8"},
        BadLoad{"gru int8 scales missing", "GRU g 1 1 in0 out 0=2 1=12 8=2", int8_blocks(std::vector<int8_t>(12, 1), std::vector<float>(8, 0.f), std::vector<int8_t>(12, 1), 6), "scales"},
        BadLoad{"lstm int8 without the setting", "LSTM l 1 1 in0 out 0=2 1=24", int8_blocks(std::vector<int8_t>(24, 1), std::vector<float>(8, 0.f), std::vector<int8_t>(16, 1), 0), "int8_scale_term"},
        BadLoad{"lstm projection weights missing", "LSTM l 1 1 in0 out 0=2 1=24 3=3", tagged({24, 12, 24}), "weight_hr"},
        BadLoad{"gru direction", "GRU g 1 1 in0 out 0=2 1=12 2=3", {}, "direction"},
        BadLoad{"gru weights short", "GRU g 1 1 in0 out 0=2 1=12", tagged({12, 8}), "weight_hc"}),
    [](const ::testing::TestParamInfo<BadLoad> &i) {
        // This is the same name mapping as the inference suite, so these names too must be unique
        // once punctuation is replaced.
        std::string s = i.param.what;
        for (char &ch : s)
            if (!isalnum((unsigned char)ch))
                ch = '_';
        return s;
    });

// All five fields are compared, with 1 as the default for the unused ones, so a leftover depth or
// channel count fails the check.
void expect_shape(const Mat &m, int dims, int w, int h = 1, int d = 1, int c = 1)
{
    EXPECT_EQ(m.dims, dims);
    EXPECT_EQ(m.w, w);
    EXPECT_EQ(m.h, h);
    EXPECT_EQ(m.d, d);
    EXPECT_EQ(m.c, c);
}

// The 4x6 input has 24 elements. With width 24 and a channel count of 4 but no height, the result
// is 1-D of width 24, and the channel setting is not applied.
TEST(Reshape, AMissingHeightGivesRankOneEvenWithChannels)
{
    OneLayer n;
    ASSERT_TRUE(n.load("Reshape r 1 1 in0 out 0=24 2=4", 1)) << n.err;
    Mat out;
    ASSERT_TRUE(n.run({blob(2, 4, 6)}, out)) << n.err;
    expect_shape(out, 1, 24);
}

// 0w is input 0's width, 4, so *(0w,2) gives 8, and -1 is inferred as 24 / 8 = 3. Element 23
// keeping its value shows the data is carried over in order.
TEST(Reshape, ShapeExpressionReadsInputSizes)
{
    OneLayer n;
    ASSERT_TRUE(n.load("Reshape r 1 1 in0 out 6=\"*(0w,2),-1\"", 1)) << n.err;
    Mat out;
    ASSERT_TRUE(n.run({blob(2, 4, 6)}, out)) << n.err;
    expect_shape(out, 2, 8, 3);
    EXPECT_EQ(out.data()[23], 23.f);
}

TEST(Padding, FourDimensionalFrontAndBehindPadDepthWithChannelConstants)
{
    // [w=1, h=1, d=2, c=2]: channel 0 holds 0,1 and channel 1 holds 2,3 along depth.
    OneLayer n;
    // Pads depth by one plane in front and one behind, filling from the two per-channel values.
    // Each channel's two planes become four: channel 0 gives 10, 0, 1, 10 and channel 1 gives 20,
    // 2, 3, 20.
    ASSERT_TRUE(n.load("Padding p 1 1 in0 out 7=1 8=1 6=2", 1, floats({10.f, 20.f}))) << n.err;
    Mat out;
    ASSERT_TRUE(n.run({blob(4, 1, 1, 2, 2)}, out)) << n.err;
    expect_shape(out, 4, 1, 1, 4, 2);
    const std::vector<float> want = {10, 0, 1, 10, 20, 2, 3, 20};
    EXPECT_EQ(std::vector<float>(out.data(), out.data() + out.total()), want);

    OneLayer edge;
    // Pads depth by two planes in front only, in mode 1. That mode repeats the first plane, so
    // channel 0 reads 0, 0, 0, 1 and channel 1 reads 2, 2, 2, 3.
    ASSERT_TRUE(edge.load("Padding p 1 1 in0 out 7=2 4=1", 1)) << edge.err;
    ASSERT_TRUE(edge.run({blob(4, 1, 1, 2, 2)}, out)) << edge.err;
    const std::vector<float> want_edge = {0, 0, 0, 1, 2, 2, 2, 3};
    EXPECT_EQ(std::vector<float>(out.data(), out.data() + out.total()), want_edge);
}

TEST(ExpandDims, BeyondFourAxesHandsTheInputBack)
{
    OneLayer n;
    // Adding two axes to a 3-D blob would need five, one more than Mat holds, so the layer returns
    // the input shape unchanged instead of failing.
    ASSERT_TRUE(n.load("ExpandDims e 1 1 in0 out -23303=2,0,1", 1)) << n.err;
    Mat out;
    ASSERT_TRUE(n.run({blob(3, 4, 3, 1, 2)}, out)) << n.err;
    expect_shape(out, 3, 4, 3, 1, 2);
}

TEST(Squeeze, EveryAxisGoneLeavesOneElement)
{
    OneLayer n;
    // All four unit axes are named, yet the result is still a 1-D blob of one element. It keeps
    // the value 5 that blob placed there through first.
    ASSERT_TRUE(n.load("Squeeze s 1 1 in0 out -23303=4,0,1,2,3", 1)) << n.err;
    Mat out;
    ASSERT_TRUE(n.run({blob(4, 1, 1, 1, 1, 5.f)}, out)) << n.err;
    expect_shape(out, 1, 1);
    EXPECT_EQ(out.data()[0], 5.f);
}

TEST(Gemm, RowsAsChannelsOutput)
{
    // A 2x3 of ones, B 3x2 of ones: every entry 3; output_N1M gives [N, 1, M].
    OneLayer n;
    // A is width 3 and height 2, and B is width 2 and height 3, so A times B is 2x2, with each
    // entry 1 + 1 + 1 = 3. Setting 11=1 lays that out as 2 channels of width 2 and height 1.
    ASSERT_TRUE(n.load("Gemm g 2 1 in0 in1 out 11=1", 2)) << n.err;
    Mat a = blob(2, 3, 2), b = blob(2, 2, 3), out;
    a.fill(1.f);
    b.fill(1.f);
    ASSERT_TRUE(n.run({a, b}, out)) << n.err;
    expect_shape(out, 3, 2, 1, 1, 2);
    EXPECT_EQ(out.data()[3], 3.f);
}

TEST(Recurrent, OneDimensionalInputIsOneStepAndStatesKeepTheirShape)
{
    // GRU forward, hidden 2, input 2: a 1-D input is one time step, and a 1-D initial state
    // gives a 1-D final state.
    OneLayer n;
    // With hidden 2, input 2 and three gates, the weight size is 3 * 2 * 2 = 12. The tagged blocks
    // are input 12, bias 8, recurrent 12.
    const std::string layer = "GRU g 2 2 in0 in1 out hn 0=2 1=12";
    ASSERT_TRUE(n.load(layer, 2, tagged({12, 8, 12}))) << n.err;
    Mat out, hn;
    ASSERT_TRUE(n.run({blob(1, 2), blob(1, 2)}, out)) << n.err;
    // Both outputs come from the same inputs fed again. With a single step, the step's output row
    // and the final state must match element for element.
    ASSERT_TRUE(n.run({blob(1, 2), blob(1, 2)}, hn, "hn")) << n.err;
    expect_shape(out, 2, 2, 1);
    expect_shape(hn, 1, 2);
    EXPECT_EQ(out.data()[1], hn.data()[1]);
}

// int8 recurrent weights: quantized weights with their per-row scales must give what the
// same weights in float give. Inputs are multiples of max|x| / 127, so only the hidden state's
// on-the-fly quantization differs (well under 1e-2 here).
TEST(Recurrent, Int8WeightsMatchTheirFloatValues)
{
    const int H = 2, I = 3, T = 3;
    struct Kind {
        const char *type;
        int gates;
        int bias_rows;
    };
    for (const Kind &k : {Kind{"LSTM", 4, 4}, Kind{"GRU", 3, 4}}) {
        SCOPED_TRACE(k.type);
        const int G = k.gates * H;
        std::vector<int8_t> qx(G * I), qh(G * H);
        std::vector<float> sx(G), sh(G), bias(k.bias_rows * H);
        for (int i = 0; i < G * I; i++)
            qx[i] = (int8_t)((i * 37) % 201 - 100);
        for (int i = 0; i < G * H; i++)
            qh[i] = (int8_t)((i * 53) % 181 - 90);
        // Per-row scales stay positive for every row used. Across LSTM's 8 rows, sx rises from 60
        // to 179 and sh falls from 150 to 73.
        for (int r = 0; r < G; r++)
            sx[r] = 60.f + 17.f * r, sh[r] = 150.f - 11.f * r;
        // The bias runs from -0.2 upward in steps of 0.05, so index 4 is exactly 0.
        for (size_t i = 0; i < bias.size(); i++)
            bias[i] = 0.05f * (float)i - 0.2f;
        // The float model: w = q / scale, row by row.
        std::vector<float> fx(G * I), fh(G * H);
        // Each value divides by its own row's scale, with the row being i / I. For example, i = 5
        // and I = 3 gives row 1, scale 77.
        for (int i = 0; i < G * I; i++)
            fx[i] = qx[i] / sx[i / I];
        for (int i = 0; i < G * H; i++)
            fh[i] = qh[i] / sh[i / H];
        // The float model uses the same block order as int8_blocks: tag, input weights, tag, bias,
        // tag, recurrent weights.
        std::vector<float> fv = {0.f};
        fv.insert(fv.end(), fx.begin(), fx.end());
        fv.push_back(0.f);
        fv.insert(fv.end(), bias.begin(), bias.end());
        fv.push_back(0.f);
        fv.insert(fv.end(), fh.begin(), fh.end());
        // All input-row scales come first, then all recurrent-row scales, 2 * G values in total,
        // matching the order in which the int8 blocks read them.
        std::vector<float> scales = sx;
        scales.insert(scales.end(), sh.begin(), sh.end());

        const std::string params = " 0=" + std::to_string(H) + " 1=" + std::to_string(G * I);
        OneLayer f, q;
        ASSERT_TRUE(f.load(std::string(k.type) + " r 1 1 in0 out" + params, 1, floats(fv))) << f.err;
        ASSERT_TRUE(q.load(std::string(k.type) + " r 1 1 in0 out" + params + " 8=2", 1,
                           int8_blocks(qx, bias, qh, scales.size(), scales)))
            << q.err;
        // Rows: a mix of signs, an all-zero row, a row with a small maximum.
        Mat x = blob(2, I, T);
        // Each row is scaled so its largest magnitude equals mx[t]; row 0 peaks at 0.9. Row 1 is
        // all zeros, which gives a zero maximum.
        const float rows[T][I] = {{127.f, -64.f, 3.f}, {0.f, 0.f, 0.f}, {-10.f, 127.f, 50.f}};
        const float mx[T] = {0.9f, 1.f, 0.05f};
        for (int t = 0; t < T; t++)
            for (int i = 0; i < I; i++)
                x.row(t)[i] = rows[t][i] * mx[t] / 127.f;
        Mat yf, yq;
        ASSERT_TRUE(f.run({x}, yf)) << f.err;
        ASSERT_TRUE(q.run({x}, yq)) << q.err;
        // The sizes are asserted first, so the element loop cannot index past the shorter output.
        ASSERT_EQ(yq.total(), yf.total());
        for (size_t i = 0; i < yf.total(); i++)
            EXPECT_NEAR(yq.data()[i], yf.data()[i], 1e-2) << i;
    }
}

// Shape expressions: int/float typing, the two kinds of division and remainder, errors.
TEST(ShapeExpr, EvaluatesLikeTheConverterMeansIt)
{
    struct Case {
        const char *text;
        std::vector<int> want;
    };
    // Integer // truncates toward zero while float // floors, so -7.5 / 2 = -3.75 gives -4.
    // remainder follows the divisor's sign and fmod the dividend's. round takes halves away from
    // zero. Float results such as 4.5 and sqrt(3) are truncated to int.
    const Case cases[] = {
        {"-1,0w,0h,0d,0c,0n", {-1, 5, 4, 1, 3, 1}},
        {"//(7,2),//(-7,2),//(-7.5,2)", {3, -3, -4}},
        {"/(7,2),/(-7,2)", {3, -3}},
        {"remainder(-7,3),fmod(-7,3)", {2, -1}},
        {"round(2.5),round(-2.5),floor(-0.5),ceil(0.2),trunc(-1.9)", {3, -3, -1, 1, -1}},
        {"max(0w,9),min(0w,9),neg(0h),abs(-3),sign(-0.5),square(0c)", {9, 5, -4, 3, -1, 9}},
        {"+(2.0,1),*(1.5,3),-(0w,1w)", {3, 4, 3}},
        {"and(6,3),or(4,1),xor(5,1),lshift(1,4),rshift(16,2)", {2, 5, 4, 16, 4}},
        {"sqrt(0c),pow(2,10),*(+(0w,1),-(0h,2))", {1, 1024, 12}},
    };
    // in0 supplies the 0w/0h/0c sizes 5, 4 and 3. in1 exists so that 1w resolves to 2 in -(0w,1w),
    // giving 5 - 2 = 3.
    Mat in0 = blob(3, 5, 4, 1, 3), in1 = blob(1, 2);
    for (const Case &c : cases) {
        tnn::ShapeExpr e;
        std::string why;
        // Parsing and evaluation are separate steps. eval reads the input sizes by index, in the
        // order the blobs are passed.
        ASSERT_TRUE(e.parse(c.text, why)) << c.text << ": " << why;
        std::vector<int> got;
        ASSERT_TRUE(e.eval({&in0, &in1}, got, why)) << c.text << ": " << why;
        EXPECT_EQ(got, c.want) << c.text;
    }
}

TEST(ShapeExpr, RejectsMalformedTextAndBadArithmetic)
{
    // Each text must be refused at parse time with a non-empty reason. The list covers empty text,
    // an empty item, an unclosed call, too few and too many arguments, an unknown function, a
    // stray parenthesis, an unknown size letter and a malformed number.
    for (const char *bad : {"", "1,,2", "*(0w", "+(1)", "foo(1)", "1)", "0q", "1.2.3", "+(1,2,3)"}) {
        tnn::ShapeExpr e;
        std::string why;
        EXPECT_FALSE(e.parse(bad, why)) << bad;
        EXPECT_FALSE(why.empty()) << bad;
    }
    Mat in0 = blob(1, 4);
    // These texts parse, but evaluation must fail with a reason: division by zero, 1w naming a
    // second blob when only one is passed, a negative shift, a product far beyond int range, a
    // rounded value beyond int, and a shift of 60 bits.
    for (const char *bad : {"//(1,0)", "1w", "lshift(1,-1)", "*(*(*(4000000,4000000),4000000),4000000)",
                            "round(1e30)", "lshift(1,60)"}) {
        tnn::ShapeExpr e;
        std::string why;
        ASSERT_TRUE(e.parse(bad, why)) << bad << ": " << why;
        std::vector<int> got;
        EXPECT_FALSE(e.eval({&in0}, got, why)) << bad;
        EXPECT_FALSE(why.empty()) << bad;
    }
}

} // namespace
