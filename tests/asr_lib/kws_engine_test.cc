// Keyword spotting end to end: a WAV file of tones through the front end and a tone-driven
// acoustic model on the real runner, the candidate frames scored by the keyword spotter.
#include <math.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "asr_lib/decoder/decoder_kws.h"
#include "tests/support/test_support.h"
#include "tests/support/tone_engine.h"
#include "tools/tone_model.h"
#include "asr_lib/ts_asr.h"

namespace {

const std::vector<tone_model::Syllable> kTones = {{"ni3", 700}, {"hao3", 2000}, {"xiao3", 1200}};

std::vector<std::vector<float>> g_scores;  // per block, one score per keyword
std::vector<std::vector<pnyp_t>> g_blocks; // the candidate frames of every block

int32_t on_scores(void *data, int32_t len)
{
    const float *s = (const float *)data;
    g_scores.emplace_back(s, s + len);
    return 0;
}

int32_t on_raw(void *data, int32_t len)
{
    const pnyp_t *f = (const pnyp_t *)data;
    g_blocks.emplace_back(f, f + (size_t)len * AM_TOPK);
    return 0;
}

class KwsEngine : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = tovik_test::temp_dir("kws_engine");
        ASSERT_EQ(tone_model::write_model(dir_ + "/am", 2, 192, kTones), "");
        g_scores.clear();
        g_blocks.clear();
    }
    void TearDown() override { ts_asr_deinit(); }

    void open(const std::vector<tone_model::Segment> &segs)
    {
        ASSERT_EQ(tovik_test::open_tone_engine(dir_, segs), 0);
    }

    int32_t run_all()
    {
        tovik_test::StdoutCapture out;
        return ts_asr_run(100);
    }

    std::string dir_;
};

// The keyword spoken once, between silences.
const std::vector<tone_model::Segment> kOnce = {{0, 600}, {700, 400}, {2000, 400}, {0, 2600}};

// Blocks whose score for keyword i is at or above the gate.
std::vector<size_t> detections(size_t i, float gate)
{
    std::vector<size_t> out;
    for (size_t b = 0; b < g_scores.size(); b++)
        if (g_scores[b][i] >= gate)
            out.push_back(b);
    return out;
}

void expect_reported_once_then_negated(float gate)
{
    std::vector<size_t> hit = detections(0, gate);
    ASSERT_EQ(hit.size(), 1u);
    const size_t b = hit[0];
    ASSERT_LT(b + 1, g_scores.size());
    // Still in the log one block later with the same start: negated.
    EXPECT_LE(g_scores[b + 1][0], -gate);
    for (size_t k = b + 2; k < g_scores.size(); k++)
        EXPECT_LT(fabsf(g_scores[k][0]), gate) << k;
    // The other keyword has the same syllables in another order, or shares only one.
    EXPECT_TRUE(detections(1, gate).empty());
}

TEST_F(KwsEngine, SpokenOnceReportedOnceThenNegated)
{
    // The engine's frames, handed to the spotter block by block as the dispatcher does.
    open(kOnce);
    ASSERT_EQ(ts_asr_decoder_cfg(DECODER_TYPE_RAW, on_raw, nullptr, 0), 0);
    int32_t blocks = run_all();
    ASSERT_GE(blocks, 4);
    ASSERT_EQ(g_blocks.size(), (size_t)blocks);

    const char *kws[] = {"ni3 hao3", "xiao3 hao3"};
    const float gates[] = {0.5f, 0.5f};
    decoder_kws_args_t k = {kws, gates, 2, 1};
    {
        tovik_test::StdoutCapture out;
        ASSERT_EQ(decoder_kws_init(on_scores, &k, 4), 0);
    }
    for (std::vector<pnyp_t> &f : g_blocks)
        decoder_kws_run(f.data());
    ASSERT_EQ(g_scores.size(), g_blocks.size());
    expect_reported_once_then_negated(0.5f);
}

TEST_F(KwsEngine, RegisteredSimilarSyllableIsHeardForTheKeyword)
{
    // "ni3 xiao3" is spoken; the keyword is "ni3 hao3".
    open({{0, 600}, {700, 400}, {1200, 400}, {0, 2600}});
    ASSERT_EQ(ts_asr_decoder_cfg(DECODER_TYPE_RAW, on_raw, nullptr, 0), 0);
    ASSERT_GE(run_all(), 4);

    const char *kws[] = {"ni3 hao3", "hao3 ni3"};
    const float gates[] = {0.5f, 0.5f};
    decoder_kws_args_t k = {kws, gates, 2, 1};
    const char *sim[] = {"xiao3"};
    for (bool registered : {false, true}) {
        g_scores.clear();
        {
            tovik_test::StdoutCapture out;
            ASSERT_EQ(decoder_kws_init(on_scores, &k, 4), 0);
        }
        if (registered) {
            ASSERT_EQ(decoder_kws_reg_similar("hao3", sim, 1), 0);
        }
        for (std::vector<pnyp_t> &f : g_blocks)
            decoder_kws_run(f.data());
        if (registered) {
            expect_reported_once_then_negated(0.5f);
        } else {
            EXPECT_TRUE(detections(0, 0.5f).empty());
            EXPECT_TRUE(detections(1, 0.5f).empty());
        }
    }
}

TEST_F(KwsEngine, ThroughTheDecoderApi)
{
    open(kOnce);
    const char *kws[] = {"ni3 hao3", "xiao3 hao3"};
    const float gates[] = {0.5f, 0.5f};
    decoder_kws_args_t k = {kws, gates, 2, 1};
    int32_t rc;
    std::string out;
    {
        tovik_test::StdoutCapture cap;
        rc = ts_asr_decoder_cfg(DECODER_TYPE_KWS, on_scores, &k, 4);
        out = cap.text();
    }
    ASSERT_EQ(rc, 0) << out;
    int32_t blocks = run_all();
    ASSERT_GE(blocks, 4);
    ASSERT_EQ(g_scores.size(), (size_t)blocks);
    expect_reported_once_then_negated(0.5f);
}

TEST_F(KwsEngine, SimilarRowsRegisterOnlyWhileTheSpotterRuns)
{
    open(kOnce);
    const char *row[] = {"xiao3"};
    EXPECT_EQ(ts_asr_kws_reg_similar("hao3", row, 1), -1);
    const char *kws[] = {"ni3 hao3"};
    const float gates[] = {0.5f};
    decoder_kws_args_t k = {kws, gates, 1, 1};
    ASSERT_EQ(ts_asr_decoder_cfg(DECODER_TYPE_KWS, on_scores, &k, 4), 0);
    EXPECT_EQ(ts_asr_kws_reg_similar("hao3", row, 1), 0);
    const char *unknown[] = {"xyz9"};
    EXPECT_EQ(ts_asr_kws_reg_similar("hao3", unknown, 1), -1);
    ts_asr_decoder_cfg(DECODER_TYPE_KWS, nullptr, nullptr, 0);
    EXPECT_EQ(ts_asr_kws_reg_similar("hao3", row, 1), -1);
}

} // namespace
