// The engine end to end: a WAV file of tones through the front end, a tone-driven acoustic
// model on the real runner, and the raw and digit decoders.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/test_support.h"
#include "tools/tone_model.h"
#include "asr_lib/ts_asr.h"

namespace {

const std::vector<tone_model::Syllable> kTones = {{"yi1", 500}, {"er4", 1200}, {"san1", 2600}};

std::vector<std::string> g_digits;
std::vector<std::string> g_best;  // best syllable of every candidate frame
std::vector<int32_t> g_raw_lens;

int32_t on_digits(void *data, int32_t len)
{
    EXPECT_EQ((size_t)len, strlen((const char *)data));
    g_digits.push_back((const char *)data);
    return 0;
}

int32_t on_raw(void *data, int32_t len)
{
    g_raw_lens.push_back(len);
    const pnyp_t *f = (const pnyp_t *)data;
    for (int32_t i = 0; i < len; i++)
        g_best.push_back(am_vocab[f[i * AM_TOPK].idx]);
    return 0;
}

// Runs of equal entries collapsed, blanks dropped.
std::vector<std::string> collapse(const std::vector<std::string> &v)
{
    std::vector<std::string> out;
    std::string prev;
    for (const std::string &s : v) {
        if (s != prev && s != "_")
            out.push_back(s);
        prev = s;
    }
    return out;
}

class ToneEngine : public ::testing::TestWithParam<int32_t> {
protected:
    void SetUp() override
    {
        dir_ = tovik_test::temp_dir("tone_engine");
        ASSERT_EQ(tone_model::write_model(dir_ + "/am", 2, 192, kTones), "");
        g_digits.clear();
        g_best.clear();
        g_raw_lens.clear();
    }
    void TearDown() override { ts_asr_deinit(); }
    std::string wav(const std::vector<tone_model::Segment> &segs)
    {
        std::string path = dir_ + "/in.wav";
        EXPECT_TRUE(tone_model::write_wav(path, tone_model::tone_samples(segs)));
        return path;
    }
    int32_t open(const std::string &wav_path, int32_t agc)
    {
        model_ = dir_ + "/am";
        asr_args_t a = {model_.c_str(), 192, 6, 6, 2, agc};
        tovik_test::StdoutCapture out;
        int32_t r = ts_asr_init(ASR_DEV_WAV, wav_path.c_str(), &a, 0);
        decoder_dig_args_t d = {640};
        if (r == 0) {
            EXPECT_EQ(ts_asr_decoder_cfg(DECODER_TYPE_RAW, on_raw, nullptr, 0), 0);
            EXPECT_EQ(ts_asr_decoder_cfg(DECODER_TYPE_DIG, on_digits, &d, 1), 0);
        }
        return r;
    }
    std::string dir_, model_;
};

TEST_P(ToneEngine, TonesReadAsDigits)
{
    std::string w = wav({{0, 500}, {500, 400}, {0, 300}, {1200, 400}, {0, 300}, {2600, 400},
                         {0, 1200}});
    ASSERT_EQ(open(w, GetParam()), 0);
    tovik_test::StdoutCapture out;
    int32_t blocks = ts_asr_run(100);
    out.text();
    EXPECT_EQ(blocks, 5);  // 3.5 s in blocks of 768 ms
    ASSERT_EQ(g_digits.size(), 5u);
    EXPECT_EQ(g_raw_lens, std::vector<int32_t>(5, 12));
    EXPECT_EQ(collapse(g_best), (std::vector<std::string>{"yi1", "er4", "san1"}));
    // Each 400 ms tone fills about six 64 ms frames.
    for (const char *s : {"yi1", "er4", "san1"}) {
        long n = std::count(g_best.begin(), g_best.end(), s);
        EXPECT_GE(n, 5) << s;
        EXPECT_LE(n, 8) << s;
    }
    // Short pauses between the tones are no separators; the silences around them are.
    EXPECT_EQ(g_digits.back(), "_123_");
}

TEST_P(ToneEngine, ClearRewindsAndReadsAgain)
{
    std::string w = wav({{0, 300}, {2600, 500}, {0, 1000}});
    ASSERT_EQ(open(w, GetParam()), 0);
    tovik_test::StdoutCapture out;
    ASSERT_EQ(ts_asr_run(100), 3);
    std::string first = g_digits.back();
    EXPECT_EQ(first, "_3_");
    ts_asr_clear();
    ASSERT_EQ(ts_asr_run(100), 3);
    EXPECT_EQ(g_digits.back(), first);
}

struct Mismatch {
    int32_t model_phone, model_in_len; // what the model was made for
    int32_t open_phone, open_in_len;   // what the engine is opened with
    const char *line;                  // printed right before "am_init error!"
};

// A model that does not give out_frames x vocab_cnt scores is refused at open, with the
// front end and the source released again.
TEST(ToneModelOpen, RefusesAModelMadeForAnotherVocabularyOrWindow)
{
    const Mismatch cases[] = {
        {1, 192, 2, 192,
         "model output has 9792 scores, phone type 2 needs out_frames 24 x vocab_cnt 1250 = 30000"},
        {2, 192, 1, 192,
         "model output has 30000 scores, phone type 1 needs out_frames 24 x vocab_cnt 408 = 9792"},
        {2, 192, 2, 200,
         "model does not run on a window of 200 mel frames (phone type 2 needs out_frames 25 x "
         "vocab_cnt 1250 = 31250 scores)"},
    };
    std::string dir = tovik_test::temp_dir("tone_mismatch");
    std::string wav = dir + "/in.wav";
    ASSERT_TRUE(tone_model::write_wav(wav, tone_model::tone_samples({{500, 2000}})));
    for (const Mismatch &c : cases) {
        SCOPED_TRACE(c.line);
        std::string model = dir + "/am" + std::to_string(c.model_phone);
        ASSERT_EQ(tone_model::write_model(model, c.model_phone, c.model_in_len,
                                          {{c.model_phone == 1 ? "yi" : "yi1", 500}}),
                  "");
        asr_args_t a = {model.c_str(), c.open_in_len, 6, 6, c.open_phone, 1};
        tovik_test::StdoutCapture out;
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(ts_asr_init(ASR_DEV_WAV, wav.c_str(), &a, 0), -1);
        ::testing::internal::GetCapturedStderr();
        std::string text = out.text();
        EXPECT_NE(text.find(std::string("\n") + c.line + "\nam_init error!\n"), std::string::npos)
            << text;
        // Nothing stays open: the matching model opens at once.
        a.phone_type = c.model_phone;
        a.model_in_len = c.model_in_len;
        EXPECT_EQ(ts_asr_init(ASR_DEV_WAV, wav.c_str(), &a, 0), 0);
        ts_asr_deinit();
    }
}

INSTANTIATE_TEST_SUITE_P(Agc, ToneEngine, ::testing::Values(0, 1),
                         [](const ::testing::TestParamInfo<int32_t> &i) {
                             return i.param ? std::string("agc_on") : std::string("agc_off");
                         });

} // namespace
