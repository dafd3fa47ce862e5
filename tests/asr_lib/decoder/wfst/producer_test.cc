/*
 * Checks the two score producers behind producer_t's function pointers. The acoustic producer
 * takes two (syllable, probability) candidates per frame and maps syllables to labels through the
 * global am2lm table. It merges neighbouring frames, drops confident blanks and serves each
 * resulting row as scaled log-probabilities over a floor value. The matrix producer serves rows of
 * floats read from a file. The fixture fills the global tables before producer_am_init, and each
 * test ends with producer_am_deinit.
 */
#include "asr_lib/decoder/wfst/producer.h"

#include <gtest/gtest.h>
#include <math.h>

#include <string>
#include <vector>

#include "asr_lib/asr_param.h"
#include "tests/support/test_support.h"

namespace {

using tovik_test::StdoutCapture;

// The last syllable of the 1250-entry vocabulary, which the producer treats as blank.
const int32_t kBlank = 1249;
const int32_t kWidth = 6;

// A producer as the adapter makes it, with a tiny label space: syllable 17 -> label 3,
// 40 -> 4, 50 -> no label; every other syllable -> label 2.
class AmProducer : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The vocabulary size, the am2lm table and the label names are globals, so they must be
        // set before init.
        asrp.vocab_cnt = 1250;
        for (int i = 0; i < LM_TBL_MAX; i++)
            am2lm[i] = 2;
        am2lm[17] = 3;
        am2lm[40] = 4;
        am2lm[50] = LM_NO_LABEL;
        static const char *names[kWidth] = {"<eps>", "<unk>", "x", "a1", "b2", "c3"};
        for (int i = 0; i < kWidth; i++)
            lm_tbl[i] = names[i];
        lm_tbl_cnt = kWidth;
        // As the tests show: 1250 syllables, 2 candidates per frame, 6 labels, a floor of -10, a
        // scale of 0.5 on log-probabilities, and room for at most 4 frames per push.
        ASSERT_EQ(producer_am_init(&p_, 1250, 2, kWidth, -10.0f, 0.5f, 4), 0);
    }
    void TearDown() override { producer_am_deinit(&p_); }

    int32_t push(const std::vector<pnyp_t> &frames)
    {
        // frames lists two candidates per frame, so the frame count is half the vector's length.
        return producer_am_push(&p_, frames.data(), (int32_t)frames.size() / 2);
    }
    std::vector<float> row(int32_t f)
    {
        std::vector<float> r;
        for (int32_t i = 0; i < kWidth; i++)
            r.push_back(p_.LogLikelihood(&p_, f, i));
        return r;
    }
    int32_t ready() { return p_.NumFramesReady(&p_); }

    producer_t p_{};
};

// kSure is a confident blank frame; kPad only fills its second candidate slot.
const pnyp_t kSure = {kBlank, 0.95f}, kPad = {17, 0.03f};

TEST_F(AmProducer, WorkedExampleMergesTwoFramesIntoOneRow)
{
    // The first frame is a confident blank. The next two frames merge: syllable 17 gives
    // 0.6+0.3=0.9 for label 3, and syllable 40 gives 0.3+0.5=0.8 for label 4. The scores are
    // log(0.9)*0.5 and log(0.8)*0.5, and every other label stays at -10.
    EXPECT_EQ(push({kSure, kPad, {17, 0.6f}, {40, 0.3f}, {40, 0.5f}, {17, 0.3f}}), 0);
    ASSERT_EQ(ready(), 1);
    std::vector<float> r = row(0);
    EXPECT_EQ(r[0], -10.0f);
    EXPECT_EQ(r[1], -10.0f);
    EXPECT_EQ(r[2], -10.0f);
    EXPECT_NEAR(r[3], log(0.9) * 0.5, 1e-6);
    EXPECT_NEAR(r[4], log(0.8) * 0.5, 1e-6);
    EXPECT_EQ(r[5], -10.0f);
    EXPECT_TRUE(p_.IsLastFrame(&p_, 0));
    EXPECT_EQ(p_.NumIndices(&p_), kWidth);
    // The merge left a blank behind: a lone non-blank is held, a confident blank vanishes.
    EXPECT_EQ(push({{17, 0.7f}, {40, 0.2f}}), 0);
    EXPECT_EQ(ready(), 0);
    EXPECT_EQ(push({kSure, kPad}), 0);
    ASSERT_EQ(ready(), 1);
    EXPECT_NEAR(row(0)[3], log(0.7) * 0.5, 1e-6);
}

TEST_F(AmProducer, CountsPushesWithoutRowsAndReportsTheSecondAndFourth)
{
    // The return value is the count of row-less pushes, reported here on the second and fourth
    // push only.
    const int32_t want[] = {0, 1, 0, 2, 0, 0};
    for (int32_t w : want)
        EXPECT_EQ(push({kSure, kPad, kSure, kPad}), w);
    // A row restarts the count; a push of no frames counts as empty too.
    EXPECT_EQ(push({{17, 0.5f}, {40, 0.4f}, {40, 0.5f}, {17, 0.4f}}), 0);
    EXPECT_EQ(ready(), 1);
    EXPECT_EQ(producer_am_push(&p_, nullptr, 0), 0);
    EXPECT_EQ(producer_am_push(&p_, nullptr, 0), 1);
}

TEST_F(AmProducer, RefusesMoreFramesThanItsCapacity)
{
    std::vector<pnyp_t> five;
    for (int i = 0; i < 5; i++) {
        five.push_back({17, 0.6f});
        five.push_back({40, 0.3f});
    }
    // Four frames merge in pairs into two rows.
    EXPECT_EQ(producer_am_push(&p_, five.data(), 4), 0);
    EXPECT_EQ(ready(), 2);
    StdoutCapture out;
    // Five frames exceed the capacity of four: the push returns -1 and the ready rows stay as they
    // were.
    EXPECT_EQ(producer_am_push(&p_, five.data(), 5), -1);
    EXPECT_EQ(out.text(), "push too many frames! 5>4\n");
    EXPECT_EQ(ready(), 2);
}

TEST_F(AmProducer, BlankConfidenceIsComparedInDouble)
{
    struct Case {
        float p;
        int32_t rows;
    };
    // 0.85f lies just above 0.85 and counts as confident; the float below it does not.
    const Case cases[] = {{0.85f, 0}, {nextafterf(0.85f, 0.0f), 1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.p);
        // After a confident blank, a frame that is not one is held and becomes a row of its
        // own when the next confident blank arrives.
        push({kSure, kPad, {kBlank, c.p}, {40, 0.1f}, kSure, kPad});
        EXPECT_EQ(ready(), c.rows);
    }
}

TEST_F(AmProducer, MergedBlankAboveThresholdYieldsNoRow)
{
    EXPECT_EQ(push({{kBlank, 0.5f}, {17, 0.3f}, {kBlank, 0.4f}, {40, 0.3f}}), 0);
    EXPECT_EQ(ready(), 0);
    // Kept apart they would each have counted: the merged pair is what decides.
}

TEST_F(AmProducer, CandidatesWithoutLabelOrProbabilityLeaveTheBackground)
{
    // Merged: 17: 0.6, 50: 0.5 (no label), 40: 0.0.
    EXPECT_EQ(push({{17, 0.6f}, {50, 0.3f}, {50, 0.2f}, {40, 0.0f}, kSure, kPad}), 0);
    // Syllable 50 has no label and 40 has probability 0, so labels 4 and 1 keep the floor; log(0)
    // would otherwise be infinite.
    ASSERT_EQ(ready(), 1);
    std::vector<float> r = row(0);
    EXPECT_NEAR(r[3], log(0.6) * 0.5, 1e-6);
    EXPECT_EQ(r[4], -10.0f);
    EXPECT_EQ(r[1], -10.0f);
}

TEST_F(AmProducer, LastNonBlankFrameOfAPushIsHeldIntoTheNext)
{
    EXPECT_EQ(push({kSure, kPad, {40, 0.6f}, {17, 0.3f}}), 0);
    EXPECT_EQ(ready(), 0);
    EXPECT_EQ(push({kSure, kPad}), 0);
    ASSERT_EQ(ready(), 1);
    EXPECT_NEAR(row(0)[4], log(0.6) * 0.5, 1e-6);
}

TEST_F(AmProducer, DebugBitPrintsTheCandidatesOfEveryRow)
{
    // The debug flag is global, so it is cleared again before any check can fail.
    ts_asr_dbg_flag = ASR_DBG_WFST_PATH;
    StdoutCapture out;
    push({kSure, kPad, {17, 0.6f}, {40, 0.3f}, {40, 0.5f}, {17, 0.3f}});
    ts_asr_dbg_flag = 0;
    EXPECT_EQ(out.text(), "         a1:0.1;     b2:0.1;\n");
}

// Two rows of three floats make 2*3*4=24 bytes. Init prints each row's best column, where ties go
// to the lower column (1 here), and a row of -2000000 prints -1. The byte count follows.
TEST(MatProducer, ServesTheMatrixAndPrintsEachRowsBestColumn)
{
    std::string dir = tovik_test::temp_dir("mat");
    const float m[2][3] = {{-3.0f, -1.0f, -1.0f}, {-2000000.0f, -2000000.0f, -2000000.0f}};
    std::string path =
        tovik_test::write_file(dir + "/m.bin", std::string((const char *)m, sizeof(m)));
    producer_t p{};
    StdoutCapture out;
    ASSERT_EQ(producer_mat_init(&p, path.c_str(), 3, 2), 0);
    EXPECT_EQ(out.text(), "1, -1, \n24\n");
    EXPECT_EQ(p.NumFramesReady(&p), 2);
    EXPECT_EQ(p.NumIndices(&p), 3);
    EXPECT_EQ(p.LogLikelihood(&p, 0, 2), -1.0f);
    EXPECT_FALSE(p.IsLastFrame(&p, 0));
    // Only the final row counts as the last frame.
    EXPECT_TRUE(p.IsLastFrame(&p, 1));
    producer_mat_deinit(&p);
}

TEST(MatProducer, ShortAndMissingFiles)
{
    std::string dir = tovik_test::temp_dir("mat_short");
    const float v = -0.5f;
    std::string path =
        tovik_test::write_file(dir + "/m.bin", std::string((const char *)&v, sizeof(v)));
    producer_t p{};
    StdoutCapture out;
    ASSERT_EQ(producer_mat_init(&p, path.c_str(), 2, 2), 0);
    // The file holds one float of the four cells. Cells not read return 0.0, and the byte count
    // printed is 4.
    EXPECT_EQ(p.LogLikelihood(&p, 1, 1), 0.0f); // unread cells are defined
    producer_mat_deinit(&p);
    // A missing file returns -1 and prints its path.
    EXPECT_EQ(producer_mat_init(&p, (dir + "/none").c_str(), 2, 2), -1);
    EXPECT_EQ(out.text(), "1, 0, \n4\nfile " + dir + "/none open failed!\n");
}

} // namespace
