// The digit decoder: frame classes, history text, blank threshold.
#include "asr_lib/decoder/decoder_dig.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "asr_lib/am/am_vocab.h"
#include "asr_lib/asr_param.h"
#include "asr_lib/decoder/decoder.h"
#include "tests/support/test_support.h"

namespace {

std::vector<std::string> g_texts;
std::vector<int32_t> g_lens;

int32_t on_text(void *data, int32_t len)
{
    g_texts.push_back((const char *)data);
    g_lens.push_back(len);
    return 0;
}

int32_t idx_of(const char *pny)
{
    for (int32_t i = 0; i < AM_PNYTONE_VOCAB_CNT; i++)
        if (std::string(am_pnytone_vocab[i]) == pny)
            return i;
    ADD_FAILURE() << pny;
    return -1;
}

// A candidate frame from (syllable, p) pairs; the rest filled with the blank class.
std::vector<pnyp_t> frame(std::vector<std::pair<const char *, float>> c)
{
    std::vector<pnyp_t> f(AM_TOPK, pnyp_t{1249, 0.0f});
    for (size_t k = 0; k < c.size(); k++)
        f[k] = {idx_of(c[k].first), c[k].second};
    return f;
}

uint8_t classify(const std::vector<pnyp_t> &f)
{
    uint8_t c = 0xee;
    decode_pny2digit(f.data(), 1, &c);
    return c;
}

class DigitDecoder : public ::testing::Test {
protected:
    void SetUp() override
    {
        asr_args_t a = {"m", 192, 6, 6, 2, 1};
        cal_asr_param(&a);
        asrp.vocab_cnt = 1250;
        g_texts.clear();
        g_lens.clear();
    }
    void TearDown() override { decoder_dig_deinit(); }
    void start(int32_t blank_ms)
    {
        decoder_dig_args_t a = {blank_ms};
        tovik_test::StdoutCapture out;
        ASSERT_EQ(decoder_dig_init(on_text, &a, 1), 0);
        EXPECT_EQ(out.text(), "decoder_dig_init get arg0 " + std::to_string(blank_ms) + "\n");
    }
    // Feeds a history given as (class, count) runs, one frame per entry, in blocks of 16.
    std::string feed(std::vector<std::pair<int, int>> runs)
    {
        static const char *syl[15] = {"ling2", "yi1", "er4", "san1", "si4", "wu3", "liu4", "qi1",
                                      "ba1",   "jiu3", "shi2", "bai3", "qian1", "wan4", "dian3"};
        std::vector<pnyp_t> all;
        for (auto [cls, n] : runs)
            for (int i = 0; i < n; i++) {
                auto f = cls == 15 ? frame({{"_", 0.9f}}) : frame({{syl[cls], 0.9f}});
                all.insert(all.end(), f.begin(), f.end());
            }
        EXPECT_EQ(all.size(), 64u * AM_TOPK);
        asrp.valid_frames = 16;
        for (int b = 0; b < 4; b++)
            decoder_dig_run(all.data() + b * 16 * AM_TOPK);
        return g_texts.back();
    }
};

TEST_F(DigitDecoder, SyllablesMapToTheirClasses)
{
    struct Case { const char *syl; uint8_t cls; };
    for (Case c : {Case{"ling2", 0}, Case{"lin2", 0}, Case{"ren2", 0}, Case{"yi1", 1},
                   Case{"yao1", 1}, Case{"er4", 2}, Case{"san1", 3}, Case{"shan1", 3},
                   Case{"si4", 4}, Case{"shi4", 4}, Case{"wu3", 5}, Case{"liu4", 6},
                   Case{"qi1", 7}, Case{"ba1", 8}, Case{"jiu3", 9}, Case{"shi2", 10},
                   Case{"bai3", 11}, Case{"qian1", 12}, Case{"wan4", 13}, Case{"dian3", 14},
                   Case{"yi2", 15}, Case{"de", 15}, Case{"_", 15}})
        EXPECT_EQ(classify(frame({{c.syl, 0.9f}})), c.cls) << c.syl;
}

TEST_F(DigitDecoder, GateAndTies)
{
    // Exactly the gate is blank; a little above it is the class.
    EXPECT_EQ(classify(frame({{"wu3", 0.2f}})), 15);
    EXPECT_EQ(classify(frame({{"wu3", 0.2001f}})), 5);
    // Equal sums above the gate: the lower class.
    EXPECT_EQ(classify(frame({{"wu3", 0.4f}, {"si4", 0.4f}})), 4);
    // Two syllables of one class add up past the gate.
    EXPECT_EQ(classify(frame({{"yi1", 0.15f}, {"yao1", 0.1f}, {"er4", 0.2f}})), 1);
    // "de" sits in the blank row's sums but never decides.
    EXPECT_EQ(classify(frame({{"de", 0.7f}, {"qi1", 0.25f}})), 7);
    EXPECT_EQ(classify(frame({{"de", 0.9f}})), 15);
}

TEST_F(DigitDecoder, WorkedHistories)
{
    start(640);
    struct Case { std::vector<std::pair<int, int>> runs; const char *text; };
    for (const Case &c : {Case{{{15, 30}, {1, 3}, {15, 2}, {2, 4}, {15, 25}}, "_12_"},
                          Case{{{15, 40}, {1, 3}, {15, 1}, {1, 3}, {15, 17}}, "_11_"},
                          Case{{{15, 50}, {2, 2}, {10, 2}, {3, 2}, {15, 8}}, "_2S3"},
                          Case{{{15, 10}, {5, 1}, {15, 12}, {5, 1}, {15, 40}}, "5_5_"},
                          Case{{{15, 64}}, "_"}}) {
        EXPECT_EQ(feed(c.runs), c.text);
        EXPECT_EQ(g_lens.back(), (int32_t)strlen(c.text));
    }
}

TEST_F(DigitDecoder, BlankThresholdFromMilliseconds)
{
    struct Case { int32_t ms; std::vector<std::pair<int, int>> runs; const char *text; };
    for (const Case &c : {
             // 640 -> 10: a run of exactly 10 writes nothing, 11 writes "_".
             Case{640, {{15, 10}, {1, 1}, {15, 11}, {2, 42}}, "1_2"},
             // 63 and -1 -> 0: every blank run, even one frame, is a separator.
             Case{63, {{1, 1}, {15, 1}, {1, 1}, {2, 61}}, "1_12"},
             Case{-1, {{1, 1}, {15, 1}, {1, 1}, {15, 1}, {2, 60}}, "1_1_2"},
             // 4096 -> 64 and -64 -> 255: no run can be longer.
             Case{4096, {{15, 64}}, ""},
             Case{-64, {{15, 63}, {3, 1}}, "3"},
             Case{16384, {{15, 1}, {3, 63}}, "_3"}}) {
        start(c.ms);
        EXPECT_EQ(feed(c.runs), c.text) << c.ms;
    }
}

TEST_F(DigitDecoder, HistoryShiftsByBlockAndResets)
{
    start(640);
    // Default geometry: 12 frames a block; a digit block then silence.
    std::vector<pnyp_t> digits, blank;
    for (int i = 0; i < 12; i++) {
        auto d = frame({{"ba1", 0.8f}});
        auto b = frame({{"_", 0.8f}});
        digits.insert(digits.end(), d.begin(), d.end());
        blank.insert(blank.end(), b.begin(), b.end());
    }
    decoder_dig_run(digits.data());
    EXPECT_EQ(g_texts.back(), "_8");
    // The leading silence shrinks to 4 frames, no longer a separator.
    for (int i = 0; i < 4; i++)
        decoder_dig_run(blank.data());
    EXPECT_EQ(g_texts.back(), "8_");
    decoder_dig_run(blank.data());
    EXPECT_EQ(g_texts.back(), "8_");
    decoder_dig_run(blank.data());  // 72 frames later the digit has left the history
    EXPECT_EQ(g_texts.back(), "_");
    decoder_dig_run(digits.data());
    decoder_dig_clear();
    decoder_dig_run(blank.data());
    EXPECT_EQ(g_texts.back(), "_");
    decoder_dig_deinit();
    size_t n = g_texts.size();
    decoder_dig_run(digits.data());  // stopped: no callback
    EXPECT_EQ(g_texts.size(), n);
}

TEST_F(DigitDecoder, LongestTextFitsWhole)
{
    start(0);
    // 32 pairs of digit / blank frames: 64 characters, beyond a 31-character area.
    std::vector<std::pair<int, int>> runs;
    for (int i = 0; i < 32; i++)
        runs.push_back({i % 10, 1}), runs.push_back({15, 1});
    std::string t = feed(runs);
    EXPECT_EQ(t.size(), 64u);
    EXPECT_EQ(t.substr(0, 6), "0_1_2_");
    EXPECT_EQ(g_lens.back(), 64);
}

TEST_F(DigitDecoder, RefusesBlocksLargerThanTheHistory)
{
    asrp.valid_frames = 65;
    decoder_dig_args_t a = {640};
    tovik_test::StdoutCapture out;
    EXPECT_EQ(decoder_dig_init(on_text, &a, 1), -1);
    EXPECT_NE(out.text().find("65"), std::string::npos);
    std::vector<pnyp_t> f(65 * AM_TOPK, pnyp_t{1249, 1.0f});
    decoder_dig_run(f.data());
    EXPECT_TRUE(g_texts.empty());
    // 64 frames a block, the whole history at once, is fine.
    asrp.valid_frames = 64;
    ASSERT_EQ(decoder_dig_init(on_text, &a, 1), 0);
    decoder_dig_run(f.data());
    EXPECT_EQ(g_texts.back(), "_");
}

} // namespace
