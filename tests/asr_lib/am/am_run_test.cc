// The acoustic stage over a scripted model runner: open, block selection, frame dump.
#include <stdio.h>

#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "asr_lib/am/am.h"
#include "asr_lib/am/am_vocab.h"
#include "tests/asr_lib/am/fake_am_model.h"
#include "tests/support/test_support.h"

namespace {

// Tests either call open() or set the parameters and call am_init themselves; TearDown closes the
// stage either way.
class AmRun : public ::testing::Test {
protected:
    // The defaults give out_frames 24, of which 12 rows are valid between margins of 6 and 6.
    void open(int32_t model_in_len = 192, int32_t sl = 6, int32_t sr = 6, int32_t phone = 2)
    {
        asr_args_t a = {"fake", model_in_len, sl, sr, phone, 1};
        cal_asr_param(&a);
        // The flag is cleared so an open prints nothing the tests do not expect.
        ts_asr_dbg_flag = 0;
        // The open's own check inference runs unscripted, so blocks count from 0 after it.
        fake_am::script = nullptr;
        ASSERT_EQ(am_init("fake", phone), 0);
        // Row t of block b: class (b * 100 + t * 7) % vocab best, so every row differs.
        fake_am::script = [this](const uint8_t *, int8_t *out) {
            for (int32_t t = 0; t < asrp.out_frames; t++) {
                int8_t *row = out + (size_t)t * asrp.vocab_cnt;
                for (int32_t j = 0; j < asrp.vocab_cnt; j++)
                    row[j] = (int8_t)(-100 + (j % 13));
                row[(block_ * 100 + t * 7) % asrp.vocab_cnt] = 60;
                row[(block_ * 100 + t * 7 + 1) % asrp.vocab_cnt] = 58;
            }
            // block_ counts the scripted runs; tests reset it to replay the same rows.
            block_++;
        };
    }
    void TearDown() override { am_deinit(); }
    int block_ = 0;
};

TEST_F(AmRun, OpenChoosesVocabularyByPhoneType)
{
    struct Case { int32_t phone; int32_t cnt; const char *const *vocab; };
    for (Case c : {Case{1, 408, am_pny_vocab}, Case{2, 1250, am_pnytone_vocab}}) {
        asr_args_t a = {"fake", 192, 6, 6, c.phone, 1};
        cal_asr_param(&a);
        tovik_test::StdoutCapture out;
        ASSERT_EQ(am_init("m", c.phone), 0);
        EXPECT_EQ(out.text(), "load am vocab ok, vocab_cnt=" + std::to_string(c.cnt) + "\n");
        EXPECT_EQ(asrp.vocab_cnt, c.cnt);
        // Phone type 1 picks the 408-entry vocabulary and type 2 the 1250-entry one.
        EXPECT_EQ(am_vocab, c.vocab);
        am_deinit();
    }
    const char *const *before = am_vocab;
    asr_args_t a = {"fake", 192, 6, 6, 3, 1};
    cal_asr_param(&a);
    int loads = fake_am::loads;
    tovik_test::StdoutCapture out;
    // Phone type 3 is refused before any model load, leaves vocab_cnt at -1 and keeps the previous
    // vocabulary.
    EXPECT_EQ(am_init("m", 3), -1);
    EXPECT_EQ(out.text(), "phone type 3 not support yet!\n");
    EXPECT_EQ(asrp.vocab_cnt, -1);
    EXPECT_EQ(am_vocab, before);
    EXPECT_EQ(fake_am::loads, loads);
    EXPECT_EQ(am_run((const uint8_t *)"x"), nullptr);  // stays closed
}

TEST_F(AmRun, FailedModelLoadLeavesStageClosed)
{
    asr_args_t a = {"fake", 192, 6, 6, 2, 1};
    cal_asr_param(&a);
    // The fake model's load fails once, and is reset at once so the later open succeeds.
    fake_am::init_result = -1;
    EXPECT_EQ(am_init("m", 2), -1);
    fake_am::init_result = 0;
    std::vector<uint8_t> mel(192 * 80);
    EXPECT_EQ(am_run(mel.data()), nullptr);
    ASSERT_EQ(am_init("m", 2), 0);  // a later open works
    EXPECT_NE(am_run(mel.data()), nullptr);
}

TEST_F(AmRun, OpenRefusesAModelWhoseOutputDoesNotFitTheVocabulary)
{
    struct Case {
        int32_t phone;
        int64_t out_len;     // what the model's inference reports
        int32_t infer_result;
        const char *line;    // nullptr: the open succeeds
    };
    // 30000 = 24 x 1250 and 9792 = 24 x 408; any other length, 0 included, is refused, as is a
    // check inference that fails.
    const Case cases[] = {
        {2, 30000, 0, nullptr},
        {1, 9792, 0, nullptr},
        {2, 9792, 0, "model output has 9792 scores, phone type 2 needs out_frames 24 x vocab_cnt "
                     "1250 = 30000\n"},
        {1, 30000, 0, "model output has 30000 scores, phone type 1 needs out_frames 24 x "
                      "vocab_cnt 408 = 9792\n"},
        {2, 0, 0, "model output has 0 scores, phone type 2 needs out_frames 24 x vocab_cnt 1250 "
                  "= 30000\n"},
        {2, 30000, -2, "model does not run on a window of 192 mel frames (phone type 2 needs "
                       "out_frames 24 x vocab_cnt 1250 = 30000 scores)\n"},
    };
    for (const Case &c : cases) {
        asr_args_t a = {"fake", 192, 6, 6, c.phone, 1};
        cal_asr_param(&a);
        fake_am::out_len = c.out_len;
        fake_am::infer_result = c.infer_result;
        const int loads = fake_am::loads, unloads = fake_am::unloads;
        tovik_test::StdoutCapture out;
        int32_t rc = am_init("m", c.phone);
        std::string text = out.text();
        // The fakes are reset before the checks so that a failing case does not spill into later
        // ones.
        fake_am::out_len = -1;
        fake_am::infer_result = 0;
        // Each open loads the model exactly once, whether or not it is kept.
        EXPECT_EQ(fake_am::loads, loads + 1);
        std::vector<uint8_t> mel(192 * 80);
        if (!c.line) {
            EXPECT_EQ(rc, 0) << text;
            EXPECT_NE(am_run(mel.data()), nullptr);
            am_deinit();
            continue;
        }
        EXPECT_EQ(rc, -1);
        // The vocabulary line comes first, then the refusal.
        std::string vocab = "load am vocab ok, vocab_cnt=" + std::to_string(asrp.vocab_cnt) + "\n";
        EXPECT_EQ(text, vocab + c.line);
        // Closed, with the model unloaded again.
        EXPECT_EQ(fake_am::unloads, unloads + 1);
        EXPECT_EQ(am_run(mel.data()), nullptr);
    }
}

TEST_F(AmRun, ValidRowsBecomeCandidateFrames)
{
    struct Case { int32_t len, sl, sr; };
    // Margins of 0 and uneven margins check that the valid rows start at sl whatever the window
    // length.
    for (Case c : {Case{192, 6, 6}, Case{200, 0, 0}, Case{192, 2, 9}}) {
        // The check inference inside open runs unscripted, so resetting here makes the first
        // am_run replay block 0.
        block_ = 0;
        open(c.len, c.sl, c.sr);
        std::vector<uint8_t> mel(c.len * 80);
        pnyp_t *f = am_run(mel.data());
        ASSERT_NE(f, nullptr);
        for (int32_t v = 0; v < asrp.valid_frames; v++) {
            int32_t t = c.sl + v;
            // Candidates are AM_TOPK per valid frame, best first: row t of block 0 has its best
            // class at t * 7 and its second at t * 7 + 1.
            EXPECT_EQ(f[v * AM_TOPK].idx, (t * 7) % 1250) << v;
            EXPECT_EQ(f[v * AM_TOPK + 1].idx, (t * 7 + 1) % 1250) << v;
        }
        am_deinit();
    }
}

TEST_F(AmRun, DumpLeavesDecoderFramesUnchanged)
{
    open();
    std::vector<uint8_t> mel(192 * 80);
    pnyp_t *f = am_run(mel.data());
    // 12 valid frames for the default window of 192 with margins 6 and 6.
    std::vector<pnyp_t> plain(f, f + 12 * AM_TOPK);
    // Replays block 0, so the second run sees the same scores as the first.
    block_ = 0;
    ts_asr_dbg_flag = ASR_DBG_AM_DUMP;
    tovik_test::StdoutCapture out;
    f = am_run(mel.data());
    // Drains the captured dump; only the frames are compared.
    out.text();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(memcmp(plain.data(), f, plain.size() * sizeof(pnyp_t)), 0);
}

TEST_F(AmRun, FrameDumpNumbersValidFramesAcrossBlocks)
{
    open();
    ts_asr_dbg_flag = ASR_DBG_AM_DUMP;
    std::vector<uint8_t> mel(192 * 80);
    tovik_test::StdoutCapture out;
    ASSERT_NE(am_run(mel.data()), nullptr);
    ASSERT_NE(am_run(mel.data()), nullptr);
    std::string text = out.text();

    std::vector<std::string> lines;
    size_t pos = 0;
    for (size_t nl; (nl = text.find('\n', pos)) != std::string::npos; pos = nl + 1)
        lines.push_back(text.substr(pos, nl - pos));
    // Each block prints 26 lines: a separator, one line per row of out_frames (24), then "####".
    ASSERT_EQ(lines.size(), 2u * 26);
    std::string expect;
    for (int b = 0; b < 2; b++) {
        EXPECT_EQ(lines[b * 26], std::string(35, '='));
        EXPECT_EQ(lines[b * 26 + 25], "####");
        for (int i = 0; i < 24; i++) {
            // Valid rows are numbered across blocks, 12 per block; margin rows carry the number of
            // the block's first valid frame (left) or the frame just past its last one (right).
            // Block 1, row 10 gives 12 + 10 - 6 = 16, marked "====".
            int n = b * 12 + (i < 6 ? 0 : i < 18 ? i - 6 : 12);
            char head[16];
            snprintf(head, sizeof head, "T=%04d %s:", n, (i < 6 || i >= 18) ? "----" : "====");
            const std::string &l = lines[b * 26 + 1 + i];
            EXPECT_EQ(l.substr(0, 12), head) << "block " << b << " frame " << i;
        }
    }
    // One candidate field: index, vocabulary text padded to 6, probability.
    int best = 7;  // row 1 of block 0
    char field[64];
    snprintf(field, sizeof field, "  %4d %-6s: ", best, am_pnytone_vocab[best]);
    // lines[2] is row 1 of block 0, whose best class is 1 * 7 = 7.
    EXPECT_EQ(lines[2].substr(12, strlen(field)), field);
    // Three candidate fields, each with a probability printed to three decimals and ending in ';'.
    EXPECT_TRUE(std::regex_match(lines[2], std::regex(R"(T=0000 ----:(  +\d+ \S+ *: \d\.\d{3};){3})")))
        << lines[2];
}

TEST_F(AmRun, TimingLinesAndFailedRun)
{
    open();
    std::vector<uint8_t> mel(192 * 80);
    ts_asr_dbg_flag = ASR_DBG_AM_TIME;
    {
        tovik_test::StdoutCapture out;
        ASSERT_NE(am_run(mel.data()), nullptr);
        // A successful run prints the model time and then the decode time.
        EXPECT_TRUE(std::regex_match(
            out.text(), std::regex("AM Model use \\d+\\.\\d{3} ms\ndecode_result use \\d+\\.\\d{3} ms\n")));
    }
    // A failing inference makes am_run return null after printing only the model time, with no
    // decode line.
    fake_am::infer_result = -2;
    {
        tovik_test::StdoutCapture out;
        EXPECT_EQ(am_run(mel.data()), nullptr);
        EXPECT_TRUE(std::regex_match(out.text(), std::regex("AM Model use \\d+\\.\\d{3} ms\n")));
    }
    // Reset so later tests get working inferences.
    fake_am::infer_result = 0;
}

} // namespace
