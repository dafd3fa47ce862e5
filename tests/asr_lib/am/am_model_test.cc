// The model runner: mel conversion, load and unload cycles, long names, timing lines and
// clean failures on bad models. Models are tiny networks written by the tests.
#include "asr_lib/am/am_model.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "asr_lib/asr_param.h"
#include "tests/support/test_support.h"

namespace {

// A two-layer network whose Noop passes the_inputs_blob straight to FC_bn_blob, so the scores
// equal the converted mel bytes: mel 100 comes back as 100 * 130 / 255 = 50.
const char kIdentity[] = "7767517\n2 2\n"
                         "Input in 0 1 the_inputs_blob 0=80 1=192 2=1\n"
                         "Noop out 1 1 the_inputs_blob FC_bn_blob\n";
// The same network with a Dropout taking 0=2.0, which the tests expect to double each converted
// value: mel 100 gives 50, then 100.
const char kDouble[] = "7767517\n2 2\n"
                       "Input in 0 1 the_inputs_blob 0=80 1=192 2=1\n"
                       "Dropout out 1 1 the_inputs_blob FC_bn_blob 0=2.0\n";

class AmModel : public ::testing::Test {
protected:
    // Each test starts from the same parameters and its own directory.
    void SetUp() override
    {
        asr_args_t args = {"unused", 192, 6, 6, 2, 1};
        cal_asr_param(&args);
        // vocab_cnt is pinned to 1250 here, and InferTestRunsOnTheBuiltInWindowAndUnloads expects
        // am_infer_test to put it back to this value.
        asrp.vocab_cnt = 1250;
        // The directory is named after the running test, so tests never share model files.
        dir_ = tovik_test::temp_dir(
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    }
    // Tests also unload mid-test, so a second am_deinit_model here has to be harmless.
    void TearDown() override { am_deinit_model(); }

    // Writes <dir>/<name>.param and .bin; returns the model name.
    std::string model(const std::string &name, const std::string &param,
                      const std::string &bin = "")
    {
        // The base path without extension is the model name am_init_model takes; the two files sit
        // beside it.
        std::string base = dir_ + "/" + name;
        tovik_test::write_file(base + ".param", param);
        tovik_test::write_file(base + ".bin", bin);
        return base;
    }

    std::string dir_;
};

TEST_F(AmModel, ConvertsMelBytesAndSaturatesTheTop)
{
    int32_t type = 0;
    ASSERT_EQ(am_init_model(model("id", kIdentity).c_str(), &type), 0);
    EXPECT_EQ(type, 1);
    // Conversion is byte * 130 / 255 truncated, then capped at 127: 2 gives 260 / 255 = 1, 251
    // gives 127, 252 gives 128 and is capped, and 128 gives 65.
    const uint8_t mel_in[] = {0, 1, 2, 251, 252, 253, 254, 255, 128};
    const int8_t want[] = {0, 0, 1, 127, 127, 127, 127, 127, 65};
    // 192 x 80 = 15360 bytes, the window the Input layer declares with 0=80 1=192.
    std::vector<uint8_t> mel(192 * 80, 0);
    std::memcpy(mel.data(), mel_in, sizeof mel_in);
    // The last byte checks that the conversion reaches the end of the buffer (see the check after
    // the loop).
    mel.back() = 255;
    int8_t *out = nullptr;
    uint32_t len = 0;
    ASSERT_EQ(am_infer_model(mel.data(), &out, &len), 0);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(len, 192u * 80u);
    for (size_t i = 0; i < sizeof want; i++)
        EXPECT_EQ(out[i], want[i]) << "mel byte " << (int)mel_in[i];
    EXPECT_EQ(out[192 * 80 - 1], 127);

    // Every byte value, against the integer form of the same conversion.
    for (size_t i = 0; i < mel.size(); i++)
        mel[i] = (uint8_t)(i * 7 % 256);
    // Because 7 is odd, i * 7 % 256 runs through all 256 byte values across the 15360 bytes.
    ASSERT_EQ(am_infer_model(mel.data(), &out, &len), 0);
    for (size_t i = 0; i < mel.size(); i++)
        ASSERT_EQ(out[i], std::min(127, mel[i] * 130 / 255)) << "mel byte " << (int)mel[i];
    // Releasing the inference's output after the run is expected to succeed.
    EXPECT_EQ(am_infer_clean(), 0);
}

TEST_F(AmModel, ScoresAreRoundedAndSaturatedToInt8)
{
    ASSERT_EQ(am_init_model(model("dbl", kDouble).c_str(), nullptr), 0);
    std::vector<uint8_t> mel(192 * 80, 0);
    mel[0] = 255; // 127 -> 254, saturates
    mel[1] = 100; // 50 -> 100
    int8_t *out = nullptr;
    uint32_t len = 0;
    ASSERT_EQ(am_infer_model(mel.data(), &out, &len), 0);
    EXPECT_EQ(out[0], 127);
    EXPECT_EQ(out[1], 100);
}

TEST_F(AmModel, NameOf193CharactersLoadsAndLongerIsRefused)
{
    std::string target = model("m", kIdentity);
    std::string name = dir_ + "/";
    // Pads with 'n' to exactly 193 characters; this assumes the temp path is shorter than that.
    name += std::string(193 - name.size(), 'n');
    ASSERT_EQ(name.size(), 193u);
    // Symlinks let the long name reach the files written under the short one.
    ASSERT_EQ(symlink((target + ".param").c_str(), (name + ".param").c_str()), 0);
    ASSERT_EQ(symlink((target + ".bin").c_str(), (name + ".bin").c_str()), 0);
    ASSERT_EQ(am_init_model(name.c_str(), nullptr), 0);
    std::vector<uint8_t> mel(192 * 80, 7);
    int8_t *out;
    uint32_t len;
    EXPECT_EQ(am_infer_model(mel.data(), &out, &len), 0);
    am_deinit_model();

    tovik_test::StdoutCapture cap;
    // One more character (194) is refused before any file is read, with the message on stdout.
    EXPECT_EQ(am_init_model((name + "x").c_str(), nullptr), -1);
    EXPECT_NE(cap.text().find("model name too long"), std::string::npos);
}

TEST_F(AmModel, ExitThenOpenLoadsAFreshNetwork)
{
    std::vector<uint8_t> mel(192 * 80, 100);
    int8_t *out;
    uint32_t len;
    ASSERT_EQ(am_init_model(model("id", kIdentity).c_str(), nullptr), 0);
    ASSERT_EQ(am_infer_model(mel.data(), &out, &len), 0);
    // 100 * 130 / 255 = 50 through the identity network.
    EXPECT_EQ(out[0], 50);
    am_deinit_model();
    // After an unload, inference reports -2 rather than reusing the old network.
    EXPECT_EQ(am_infer_model(mel.data(), &out, &len), -2);
    ASSERT_EQ(am_init_model(model("dbl", kDouble).c_str(), nullptr), 0);
    ASSERT_EQ(am_infer_model(mel.data(), &out, &len), 0);
    // The doubling network is used, not the one loaded before it.
    EXPECT_EQ(out[0], 100);
    EXPECT_EQ(len, 192u * 80u);
}

TEST_F(AmModel, FailedLoadThenGoodLoadWorks)
{
    ASSERT_EQ(am_init_model((dir_ + "/absent").c_str(), nullptr), -1);
    std::vector<uint8_t> mel(192 * 80, 10);
    int8_t *out;
    uint32_t len;
    // A failed load leaves nothing loaded, so inference gives -2.
    EXPECT_EQ(am_infer_model(mel.data(), &out, &len), -2);
    ASSERT_EQ(am_init_model(model("id", kIdentity).c_str(), nullptr), 0);
    EXPECT_EQ(am_infer_model(mel.data(), &out, &len), 0);
}

TEST_F(AmModel, TimingLinesOnEveryLoadAlsoWhenCreateFails)
{
    // With the debug flag cleared the three timing lines must still appear, so they do not depend
    // on it.
    ts_asr_dbg_flag = 0;
    // The failed load comes first, so the lines are checked for a load whose network creation
    // fails.
    for (bool good : {false, true}) {
        tovik_test::StdoutCapture cap;
        int32_t rc = am_init_model(good ? model("id", kIdentity).c_str()
                                        : (dir_ + "/absent").c_str(),
                                   nullptr);
        EXPECT_EQ(rc, good ? 0 : -1);
        std::string text = cap.text();
        for (const char *label : {"AWNNInit use ", "sessConfig use ", "AWNNInstance use "})
            EXPECT_NE(text.find(label), std::string::npos) << label << " in:\n" << text;
        EXPECT_NE(text.find(" ms\n"), std::string::npos);
    }
}

struct BadModel {
    const char *what;
    const char *param; // nullptr: no .param file
    std::string bin;
    // When set, no .bin file is written at all; otherwise bin is written, even if empty.
    bool bin_missing;
    bool load_fails; // else the load works and the inference fails
    // Text expected somewhere in stderr, from either the load or the inference.
    const char *says;
};

// Inherits AmModel, so each case gets its own directory and is unloaded afterwards.
class AmModelBad : public AmModel, public ::testing::WithParamInterface<BadModel> {};

TEST_P(AmModelBad, FailsCleanly)
{
    const BadModel &c = GetParam();
    std::string base = dir_ + "/bad";
    if (c.param)
        tovik_test::write_file(base + ".param", c.param);
    if (!c.bin_missing)
        tovik_test::write_file(base + ".bin", c.bin);
    ::testing::internal::CaptureStderr();
    int32_t rc = am_init_model(base.c_str(), nullptr);
    if (c.load_fails) {
        EXPECT_EQ(rc, -1);
    } else {
        ASSERT_EQ(rc, 0);
        std::vector<uint8_t> mel(192 * 80, 3);
        int8_t *out = nullptr;
        uint32_t len = 0;
        // out and len start as null and 0, and a failed inference must leave them so.
        EXPECT_EQ(am_infer_model(mel.data(), &out, &len), -2);
        EXPECT_EQ(out, nullptr);
        EXPECT_EQ(len, 0u);
    }
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(c.says), std::string::npos) << err;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AmModelBad,
    ::testing::Values(
        BadModel{"no param file", nullptr, "", false, true, "check you param."},
        BadModel{"no bin file", kIdentity, "", true, true, "check your model."},
        BadModel{"malformed line",
                 "7767517\n2 2\nInput in 0 1 the_inputs_blob 0=80 1=192 2=1\nNoop out x\n", "",
                 false, true, "line 4: malformed layer line"},
        BadModel{"unknown layer type",
                 "7767517\n2 2\nInput in 0 1 the_inputs_blob 0=80 1=192 2=1\n"
                 "Wobble out 1 1 the_inputs_blob FC_bn_blob\n",
                 "", false, true, "line 4: unknown layer type 'Wobble'"},
        BadModel{"short bin",
                 "7767517\n2 2\nInput in 0 1 the_inputs_blob 0=80 1=192 2=1\n"
                 "Scale out 1 1 the_inputs_blob FC_bn_blob 0=1 1=1\n",
                 std::string(4, '\0'), false, true, "check your model."},
        BadModel{"no the_inputs_blob",
                 "7767517\n2 2\nInput in 0 1 data 0=80 1=192 2=1\nNoop out 1 1 data FC_bn_blob\n",
                 "", false, false, "no blob named 'the_inputs_blob'"},
        BadModel{"no FC_bn_blob",
                 "7767517\n2 2\nInput in 0 1 the_inputs_blob 0=80 1=192 2=1\n"
                 "Noop out 1 1 the_inputs_blob scores\n",
                 "", false, false, "no blob named 'FC_bn_blob'"},
        BadModel{"wrong input size", "7767517\n2 2\nInput in 0 1 the_inputs_blob 0=80 1=100 2=1\n"
                                     "Noop out 1 1 the_inputs_blob FC_bn_blob\n",
                 "", false, false, "the model expects 100x80x1"}),
    [](const ::testing::TestParamInfo<BadModel> &info) {
        // Test names may hold only letters, digits and underscores, so every other character of
        // the description becomes '_'.
        std::string s = info.param.what;
        for (char &ch : s)
            if (!isalnum((unsigned char)ch))
                ch = '_';
        return s;
    });

TEST_F(AmModel, InferTestRunsOnTheBuiltInWindowAndUnloads)
{
    ASSERT_EQ(am_init_model(model("id", kIdentity).c_str(), nullptr), 0);
    asrp.vocab_cnt = 408;
    tovik_test::StdoutCapture cap;
    am_infer_test();
    std::string text = cap.text();
    EXPECT_NE(text.find("AM Model use "), std::string::npos) << text;
    // 15360 = 192 x 80, the identity network's output size; 9792 = 24 x 408.
    EXPECT_NE(text.find("size=15360, refer to 9792\n"), std::string::npos) << text;
    EXPECT_EQ(asrp.vocab_cnt, 1250);
    std::vector<uint8_t> mel(192 * 80, 3);
    int8_t *out;
    uint32_t len;
    // am_infer_test unloads the model when it is done.
    EXPECT_EQ(am_infer_model(mel.data(), &out, &len), -2); // unloaded
}

} // namespace
