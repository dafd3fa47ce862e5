// The NPU-runtime layer: tensor layouts and types, int8 output rounding, and refusals.
#include "platform/awnn/awnn.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/nn/net.h"
#include "platform/nn/tensor_file.h"
#include "tests/support/test_support.h"
#include "tests/support/nn_corpus.h"

namespace {

// Each test starts from a freshly initialised runtime and its own temporary folder named after the
// test; TearDown destroys the instance before AWNNDeinit, the reverse of the set-up order.
class Awnn : public ::testing::Test {
protected:
    void SetUp() override
    {
        AWNNInit();
        dir_ = tovik_test::temp_dir(
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    }
    void TearDown() override
    {
        inst_.destroy();
        AWNNDeinit();
    }
    // Writes the model text (and an optional weight file, empty by default, as the models here
    // need no weights) into the test's folder and creates the instance from them. The paths are
    // members so the strings that cfg points into stay alive. Returns create's result: 0 on
    // success, -1 when the model is refused.
    int create(const std::string &param, const std::string &bin = "")
    {
        param_ = tovik_test::write_file(dir_ + "/m.param", param);
        bin_ = tovik_test::write_file(dir_ + "/m.bin", bin);
        AWNNConfig cfg;
        cfg.paramPath = param_.c_str();
        cfg.modelPath = bin_.c_str();
        return inst_.create(cfg);
    }
    // Output descriptors are built with zero dims and size; inference fills in dims, size and
    // scale, and the byte limit goes in capacity, which is set separately.
    static AWNNTensorDesc desc(int layout, int type, int h, int w, int c, void *data, size_t size)
    {
        AWNNTensorDesc d;
        d.layout = layout;
        d.dataType = type;
        d.dims.h = h, d.dims.w = w, d.dims.c = c;
        d.data = data;
        d.size = size;
        return d;
    }

    std::string dir_, param_, bin_;
    AWNNInstance inst_;
};

// x -> 1.5 x, two channels of 1x2.
const char kScale[] = "7767517\n2 2\nInput in 0 1 x 0=2 1=1 2=2\nDropout d 1 1 x y 0=1.5\n";

TEST_F(Awnn, HwcTensorsHoldChannelsInnermost)
{
    ASSERT_EQ(create(kScale), 0);
    // HWC: pixel (0,0) channels 0,1 then pixel (0,1) channels 0,1.
    int8_t in[4] = {1, 2, 3, 4};
    // Traced: the HWC input {1, 2, 3, 4} of 1x2x2 holds channel 0 = {1, 3} and channel 1 = {2, 4}.
    // Scaled by 1.5 in CHW order, that gives {1.5, 4.5, 3, 6}.
    float out[4] = {};
    AWNNSessionConfig s;
    s.inputNames = {"x"};
    s.outputNames = {"y"};
    s.inputTensors = {desc(LAYOUT_HWC, DATA_TYPE_INT8, 1, 2, 2, in, 4)};
    s.outputTensors = {desc(LAYOUT_CHW, DATA_TYPE_FP32, 0, 0, 0, out, 0)};
    // Capacity counts bytes: 16 here, exactly four floats, which is also the size reported back.
    s.outputTensors[0].capacity = sizeof out;
    ASSERT_EQ(inst_.inference(s), 0);
    // CHW: channel 0 holds 1 and 3.
    const float want[4] = {1.5f, 4.5f, 3.f, 6.f};
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(out[i], want[i]) << i;
    const AWNNTensorDesc &o = s.outputTensors[0];
    EXPECT_EQ(o.dims.h, 1);
    EXPECT_EQ(o.dims.w, 2);
    EXPECT_EQ(o.dims.c, 2);
    EXPECT_EQ(o.size, 16u);
    EXPECT_EQ(o.scale, 1.0f);
}

TEST_F(Awnn, Int8OutputIsRoundedToNearestAndSaturated)
{
    // Each input times 1.7: 170 saturates to 127, -170 to -128, 1.7 rounds to 2, -1.7 to -2, 3.4
    // to 3, and 0 stays 0.
    ASSERT_EQ(create("7767517\n2 2\nInput in 0 1 x 0=6 1=1 2=1\nDropout d 1 1 x y 0=1.7\n"), 0);
    int8_t in[6] = {100, -100, 1, -1, 2, 0};
    int8_t out[8];
    // The 0x55 fill marks bytes the runtime never touched, so out[6] shows that nothing was
    // written past the six-byte capacity.
    std::memset(out, 0x55, sizeof out);
    AWNNSessionConfig s;
    s.inputNames = {"x"};
    s.outputNames = {"y"};
    s.inputTensors = {desc(LAYOUT_HWC, DATA_TYPE_INT8, 1, 6, 1, in, 6)};
    s.outputTensors = {desc(LAYOUT_HWC, DATA_TYPE_INT8, 0, 0, 0, out, 0)};
    s.outputTensors[0].capacity = 6;
    ASSERT_EQ(inst_.inference(s), 0);
    const int8_t want[6] = {127, -128, 2, -2, 3, 0};
    for (int i = 0; i < 6; i++)
        EXPECT_EQ(out[i], want[i]) << i;
    EXPECT_EQ(out[6], 0x55); // nothing beyond the output
    EXPECT_EQ(s.outputTensors[0].size, 6u);
}

// Halves round away from zero, values just below a half do not, everything saturates and NaN
// reads as 0; fp32 CHW in, int8 HWC out, two channels.
TEST_F(Awnn, Int8OutputRoundsHalvesAwayFromZero)
{
    const float nan = std::nanf(""), inf = HUGE_VALF;
    const struct {
        float in;
        int8_t want;
    } cases[] = {
        {0.5f, 1},           {-0.5f, -1},          {1.5f, 2},         {-1.5f, -2},
        {2.5f, 3},           {-2.5f, -3},          {0.49999997f, 0},  {-0.49999997f, 0},
        {126.5f, 127},       {-127.5f, -128},      {127.49f, 127},    {127.5f, 127},
        {-128.5f, -128},     {-128.49f, -128},     {1e30f, 127},      {-1e30f, -128},
        {inf, 127},          {-inf, -128},         {nan, 0},          {-0.f, 0},
        {1e-45f, 0},         {-3.4999998f, -3},    {3.5000002f, 4},   {64.5f, 65},
    };
    // n is 24, split into two channels of 12 positions each, so it must be even.
    const int n = sizeof cases / sizeof cases[0];
    ASSERT_EQ(n % 2, 0);
    // The declared shape is w = 1, h = n / 2, c = 2, matching the CHW input descriptor, and the
    // layer passes values through unchanged.
    const std::string param = "7767517\n2 2\nInput in 0 1 x 0=1 1=" + std::to_string(n / 2) +
                              " 2=2\nNoop d 1 1 x y\n";
    ASSERT_EQ(create(param), 0);
    std::vector<float> in(n);
    for (int i = 0; i < n; i++)
        in[i] = cases[i].in;
    std::vector<int8_t> out(n);
    AWNNSessionConfig s;
    s.inputNames = {"x"};
    s.outputNames = {"y"};
    s.inputTensors = {desc(LAYOUT_CHW, DATA_TYPE_FP32, n / 2, 1, 2, in.data(), n * sizeof(float))};
    s.outputTensors = {desc(LAYOUT_HWC, DATA_TYPE_INT8, 0, 0, 0, out.data(), 0)};
    s.outputTensors[0].capacity = n;
    ASSERT_EQ(inst_.inference(s), 0);
    // Position p of channel q is input p + q * n / 2 and output 2 * p + q.
    for (int i = 0; i < n; i++)
        EXPECT_EQ(out[i % (n / 2) * 2 + i / (n / 2)], cases[i].want) << cases[i].in;
}

// The output conversion that the engine's scores take, over every float of magnitude 0.25 to
// 256 (where the rounding and both saturation bounds lie) and a spread of all other bit
// patterns (NaNs, infinities, denormals, huge values): the nearest integer, halves away from
// zero, of the value clamped to [-128, 127], and 0 for NaN. The check needs no rounding
// function: in double the clamped value less the result is exact, so it must lie within one
// half, and be one half only where the result is the farther integer from zero.
TEST_F(Awnn, Int8OutputOfEveryFloatThatRounds)
{
    const int n = 65531; // not a multiple of any vector width: every batch has a tail
    // The model has only an Input layer, and the session names x as both input and output. The
    // conversion is therefore applied to the input blob itself, with no layer in between.
    ASSERT_EQ(create("7767517\n1 1\nInput in 0 1 x 0=" + std::to_string(n) + " 1=1 2=1\n"), 0);
#if defined(__SANITIZE_ADDRESS__)
    // Under AddressSanitizer the ranges are sampled with larger steps, so fewer bit patterns are
    // run.
    const uint64_t dense = 61, spread = 65537; // odd steps reach every low bit over the run
#else
    const uint64_t dense = 1, spread = 257;
#endif
    // Bounds and steps are raw 32-bit patterns held in 64 bits, so the last range can end at 2^32
    // without overflowing.
    const struct {
        uint64_t from, to, step;
    } ranges[] = {
        {0x3e800000u, 0x43800000u, dense}, // 0.25 up to 256
        {0xbe800000u, 0xc3800000u, dense}, // -0.25 down to -256
        {0, 1ull << 32, spread},
    };
    std::vector<float> in(n);
    std::vector<int8_t> out(n);
    AWNNSessionConfig s;
    s.inputNames = {"x"};
    s.outputNames = {"x"};
    s.inputTensors = {desc(LAYOUT_HWC, DATA_TYPE_FP32, 1, n, 1, in.data(), n * sizeof(float))};
    s.outputTensors = {desc(LAYOUT_HWC, DATA_TYPE_INT8, 0, 0, 0, out.data(), 0)};
    s.outputTensors[0].capacity = n;
    uint64_t wrong = 0;
    int filled = 0;
    // Runs one full batch and checks every element. wrong counts all mismatches, but only the
    // first ten are reported. filled is reset so the next patterns start at index 0.
    auto check = [&] {
        ASSERT_EQ(inst_.inference(s), 0);
        for (int i = 0; i < n; i++) {
            const float v = in[i];
            const double r = out[i];
            // v != v is true only for NaN, which must give 0. Otherwise v is clamped to [-128,
            // 127] and widened to double.
            const double c = v != v ? 0.f : std::min(std::max(v, -128.f), 127.f);
            const double d = std::fabs(c - r);
            // Traced: v = 2.5 gives c = 2.5. Output 3 leaves d = 0.5 with |r| > |c|, so it passes;
            // output 2 has the same d but is nearer zero, so it fails.
            if (!(d < 0.5 || (d == 0.5 && std::fabs(r) > std::fabs(c))) && wrong++ < 10)
                ADD_FAILURE() << v << " became " << (int)out[i];
        }
        filled = 0;
    };
    for (const auto &r : ranges)
        for (uint64_t u = r.from; u < r.to; u += r.step) {
            const uint32_t bits = (uint32_t)u;
            // memcpy reinterprets the 32 bits as a float, so every pattern is fed, NaNs and
            // denormals included.
            std::memcpy(&in[filled++], &bits, 4);
            if (filled == n)
                check();
        }
    // The last batch is topped up with values already seen.
    if (filled > 0)
        check();
    EXPECT_EQ(wrong, 0u);
}

// The output needs 4 bytes but capacity is 3. Inference must fail, name both sizes, and leave
// every byte still holding the 0x55 fill.
TEST_F(Awnn, OutputLargerThanItsBufferFailsWithoutWriting)
{
    ASSERT_EQ(create(kScale), 0);
    int8_t in[4] = {1, 2, 3, 4};
    int8_t out[4];
    std::memset(out, 0x55, sizeof out);
    AWNNSessionConfig s;
    s.inputNames = {"x"};
    s.outputNames = {"y"};
    s.inputTensors = {desc(LAYOUT_HWC, DATA_TYPE_INT8, 1, 2, 2, in, 4)};
    s.outputTensors = {desc(LAYOUT_HWC, DATA_TYPE_INT8, 0, 0, 0, out, 0)};
    s.outputTensors[0].capacity = 3;
    ::testing::internal::CaptureStderr();
    EXPECT_NE(inst_.inference(s), 0);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("needs 4 bytes, the buffer holds 3"), std::string::npos) << err;
    for (int8_t v : out)
        EXPECT_EQ(v, 0x55);
}

// Each case starts from a session that would run and breaks exactly one thing, then expects a
// failure whose stderr holds the case's text.
TEST_F(Awnn, RefusedSessions)
{
    ASSERT_EQ(create(kScale), 0);
    int8_t in[4] = {1, 2, 3, 4};
    int8_t out[4];
    struct Case {
        const char *what;
        void (*edit)(AWNNSessionConfig &);
        const char *says;
    } cases[] = {
        {"names and inputs differ", [](AWNNSessionConfig &s) { s.inputNames.push_back("z"); },
         "[AWNN ERROR]: inputNames.size() != inputTensors.size().\n"},
        {"names and outputs differ", [](AWNNSessionConfig &s) { s.outputTensors.clear(); },
         "[AWNN ERROR]: outputNames.size() != outputTensors.size().\n"},
        {"size does not match dims", [](AWNNSessionConfig &s) { s.inputTensors[0].size = 3; },
         "does not match dims"},
        {"shape is not the declared one",
         [](AWNNSessionConfig &s) {
             // 1x1x4 has the same 4 elements, so the size check passes; only the shape check
             // against the model's 1x2x2 can catch it.
             s.inputTensors[0].dims.w = 1;
             s.inputTensors[0].dims.c = 4;
         },
         "the model expects 1x2x2"},
        {"unknown output", [](AWNNSessionConfig &s) { s.outputNames[0] = "q"; },
         "no blob named 'q'"},
    };
    for (const Case &c : cases) {
        AWNNSessionConfig s;
        s.inputNames = {"x"};
        s.outputNames = {"y"};
        s.inputTensors = {desc(LAYOUT_HWC, DATA_TYPE_INT8, 1, 2, 2, in, 4)};
        s.outputTensors = {desc(LAYOUT_HWC, DATA_TYPE_INT8, 0, 0, 0, out, 0)};
        s.outputTensors[0].capacity = sizeof out;
        c.edit(s);
        ::testing::internal::CaptureStderr();
        EXPECT_NE(inst_.inference(s), 0) << c.what;
        std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find(c.says), std::string::npos) << c.what << ": " << err;
    }
}

// An instance that was never created must refuse inference. A failed create (unknown layer type,
// -1) must leave it refusing too.
TEST_F(Awnn, InferenceWithoutANetworkFails)
{
    AWNNSessionConfig s;
    ::testing::internal::CaptureStderr();
    EXPECT_NE(inst_.inference(s), 0);
    ::testing::internal::GetCapturedStderr();
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(create("7767517\n1 1\nBogus b 0 1 x\n"), -1);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[AWNN ERROR]: fail to create AWNNInstance, check you param.\n"),
              std::string::npos)
        << err;
    EXPECT_NE(inst_.inference(s), 0);
}

TEST_F(Awnn, AModelBeyondTheRunnersLimitsIsRefusedAtCreate)
{
    // With the engine's blob names, so it would otherwise reach the engine's first block.
    ::testing::internal::CaptureStderr();
    // The model is rejected by create itself, and the message names the offending layer.
    EXPECT_EQ(create("7767517\n2 2\nInput in 0 1 the_inputs_blob 0=80 1=192 2=1\n"
                     "Pooling fc 1 1 the_inputs_blob FC_bn_blob 0=1 7=1 8=8192 18=8192\n"),
              -1);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("layer 'fc' (Pooling)"), std::string::npos) << err;
    EXPECT_NE(err.find("[AWNN ERROR]: fail to create AWNNInstance, check your model.\n"),
              std::string::npos)
        << err;
}

// The whole acoustic-shaped models of the corpus through the runtime: int8 input in, int8
// scores out, which must equal the reference outputs rounded and saturated (the corpus keeps
// every score away from rounding ties).
class AwnnSpeech : public ::testing::TestWithParam<const char *> {};

// Skips when the corpus case is absent or uses a layer type the net cannot load. Otherwise it
// compares the runtime's int8 scores against the reference.
TEST_P(AwnnSpeech, Int8ScoresEqualTheRoundedReference)
{
    namespace fs = std::filesystem;
    std::string corpus = tovik_test::nn_corpus_dir();
    const std::string dir = corpus + "/" + GetParam();
    if (!fs::exists(dir + "/model.param"))
        GTEST_SKIP() << "no " << dir;
    {
        tnn::Net probe;
        if (probe.load_param(dir + "/model.param") != 0 && !probe.unknown_type().empty())
            GTEST_SKIP() << "layer type " << probe.unknown_type() << " not yet supported";
    }
    tnn::Mat in, want;
    std::string err;
    ASSERT_EQ(tnn::read_tensor_file(dir + "/in-the_inputs_blob.tensor", in, err), 0) << err;
    ASSERT_EQ(tnn::read_tensor_file(dir + "/out-FC_bn_blob.tensor", want, err), 0) << err;
    // The reference input is float; each value is converted to int8 by a plain cast.
    std::vector<int8_t> in8(in.total());
    for (size_t i = 0; i < in8.size(); i++)
        in8[i] = (int8_t)in.data()[i];

    // Not a fixture test, so it initialises and deinitialises the runtime itself.
    AWNNInit();
    AWNNInstance inst;
    std::string param = dir + "/model.param", bin = dir + "/model.bin";
    AWNNConfig cfg;
    cfg.paramPath = param.c_str();
    cfg.modelPath = bin.c_str();
    ASSERT_EQ(inst.create(cfg), 0);
    std::vector<int8_t> out(1966080);
    AWNNSessionConfig s;
    s.inputNames = {"the_inputs_blob"};
    s.outputNames = {"FC_bn_blob"};
    // i and o keep their default layout and data type; only dims, data and size or capacity are
    // set.
    AWNNTensorDesc i, o;
    i.dims.h = in.h, i.dims.w = in.w, i.dims.c = 1;
    i.data = in8.data();
    i.size = in8.size();
    o.data = out.data();
    o.capacity = out.size();
    s.inputTensors = {i};
    s.outputTensors = {o};
    // Two runs with the same session check that a second inference, after the first has filled in
    // the output descriptor, gives the same scores.
    for (int run = 0; run < 2; run++) {
        ASSERT_EQ(inst.inference(s), 0);
        ASSERT_EQ(s.outputTensors[0].size, want.total());
        EXPECT_EQ(s.outputTensors[0].dims.h, want.h);
        EXPECT_EQ(s.outputTensors[0].dims.w, want.w);
        size_t differ = 0;
        for (size_t k = 0; k < want.total(); k++) {
            // std::round rounds halves away from zero, like the runtime, and the result is then
            // clamped to [-128, 127].
            float r = std::round(want.data()[k]);
            int8_t e = (int8_t)(r > 127.f ? 127.f : (r < -128.f ? -128.f : r));
            differ += out[k] != e;
        }
        EXPECT_EQ(differ, 0u);
    }
    inst.destroy();
    AWNNDeinit();
}

// '-' is replaced by '_' so each corpus folder name becomes a valid test name.
INSTANTIATE_TEST_SUITE_P(Corpus, AwnnSpeech,
                         ::testing::Values("speech-cnn-fp32", "speech-cnn-gru", "speech-cnn-int8"),
                         [](const ::testing::TestParamInfo<const char *> &info) {
                             std::string n = info.param;
                             for (char &ch : n)
                                 if (ch == '-')
                                     ch = '_';
                             return n;
                         });

} // namespace
