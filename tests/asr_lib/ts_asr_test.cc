// The engine's function API over the real sources and front end and a scripted model runner.
#include "asr_lib/ts_asr.h"

#include <string.h>

#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/asr_lib/am/fake_am_model.h"
#include "asr_lib/am/am_vocab.h"
#include "tests/support/test_support.h"
#include "tests/support/wav_file.h"

namespace {

// A caller-made source: counts its calls and serves `blocks_left` reads of a constant.
struct Src {
    // Counts of each source operation the engine calls.
    int inits = 0, reads = 0, clears = 0, deinits = 0;
    // Reads served before reads return 0; each read decrements it, also after it reaches 0.
    int blocks_left = 1000;
    // Returned by init; -1 makes an open fail at the source stage.
    int32_t init_result = 0;
} g_src;

// Operation record in asr_dev_t order: init, read, clear, deinit.
asr_dev_t g_dev = {
    [](const char *name) -> int32_t {
        g_src.inits++;
        // The record's own address stands in for the name.
        EXPECT_EQ((const void *)name, (const void *)&g_dev);
        return g_src.init_result;
    },
    [](int16_t *dst, int32_t n) -> int32_t {
        g_src.reads++;
        // Exhausted source: 0 samples, which ends a run with the run-out line.
        if (g_src.blocks_left-- <= 0)
            return 0;
        for (int32_t i = 0; i < n; i++)
            dst[i] = (int16_t)((i % 50) * 100);
        return n;
    },
    [] { g_src.clears++; },
    [] { g_src.deinits++; }};

// Callback log in call order; tests compare it whole to see which decoders ran and in what order.
std::vector<std::string> g_calls;
int32_t on_raw(void *, int32_t len)
{
    // len is the number of frames handed over: 12 per block with 192 input frames and strips 6 and
    // 6.
    g_calls.push_back("raw" + std::to_string(len));
    return 0;
}
int32_t on_dig(void *data, int32_t)
{
    // data is read as a C string; with the frames used here the digit decoder passes "_".
    g_calls.push_back(std::string("dig:") + (const char *)data);
    return 0;
}

class Api : public ::testing::Test {
protected:
    void TearDown() override { ts_asr_deinit(); }
    // Opens over g_dev as ASR_DEV_CUSTOM, with the record's address passed as the name; output is
    // captured so engine messages stay out of the test log.
    int32_t open_custom(int32_t len = 192, int32_t sl = 6, int32_t sr = 6, int32_t dbg = 0)
    {
        args_ = {"fake", len, sl, sr, 2, 1};
        tovik_test::StdoutCapture out;
        return ts_asr_init(ASR_DEV_CUSTOM, (const char *)&g_dev, &args_, dbg);
    }
    asr_args_t args_;
};

TEST_F(Api, BeforeAnyOpen)
{
    EXPECT_EQ(ts_asr_get_frame_time(), 0);
    // Non-null starting values show that the call overwrites both outputs.
    const char *const *v = (const char *const *)1;
    int32_t n = 7;
    ts_asr_get_am_vocab(&v, &n);
    EXPECT_EQ(v, nullptr);
    EXPECT_EQ(n, 0);
    // Outside the calling order: refused or nothing, never a crash.
    tovik_test::StdoutCapture out;
    EXPECT_EQ(ts_asr_run(3), 0);
    ts_asr_clear();
    // Room for 12 frames of AM_TOPK records each, the amount one block yields with the default
    // geometry.
    std::vector<pnyp_t> f(12 * AM_TOPK);
    ts_asr_wfst_run(f.data());
    EXPECT_EQ(ts_asr_decoder_cfg(DECODER_TYPE_RAW, on_raw, nullptr, 0), -1);
    EXPECT_EQ(ts_asr_set_dev(ASR_DEV_WAV, "x.wav"), -1);
    // Closing twice without an open is allowed.
    ts_asr_deinit();
    ts_asr_deinit();
    EXPECT_TRUE(g_calls.empty());
}

TEST_F(Api, OpenDefaultsAndFrameTime)
{
    ASSERT_EQ(open_custom(), 0);
    // The source started once and the model loaded under the args' name.
    EXPECT_EQ(g_src.inits, 1);
    EXPECT_EQ(fake_am::last_name, "fake");
    // 768 = 12 valid frames * 64; the reopen below with 200 frames and no strips gives 25 * 64 =
    // 1600.
    EXPECT_EQ(ts_asr_get_frame_time(), 768);
    const char *const *v = nullptr;
    int32_t n = 0;
    ts_asr_get_am_vocab(&v, &n);
    EXPECT_EQ(v, am_pnytone_vocab);
    EXPECT_EQ(n, 1250);
    ts_asr_deinit();
    // The close releases the source and unloads the model once each.
    EXPECT_EQ(g_src.deinits, 1);
    EXPECT_EQ(fake_am::unloads, 1);
    ASSERT_EQ(open_custom(200, 0, 0), 0);  // a second open after a close
    EXPECT_EQ(ts_asr_get_frame_time(), 1600);
}

TEST_F(Api, RefusedOpens)
{
    struct Case { int32_t type, len, sl, sr; const char *line; };
    // Each case is refused: type 3 with its own message, the rest as bad geometry on one line that
    // begins with the three arguments, e.g. strips 12 and 12 leave no valid frame of 192.
    for (Case c : {Case{3, 192, 6, 6, "error device type 3\n"},
                   Case{ASR_DEV_CUSTOM, 192, 12, 12, nullptr},
                   Case{ASR_DEV_CUSTOM, 192, -1, 6, nullptr},
                   Case{ASR_DEV_CUSTOM, 192, 6, -1, nullptr},
                   Case{ASR_DEV_CUSTOM, 7, 0, 0, nullptr},
                   Case{ASR_DEV_CUSTOM, 0, 0, 0, nullptr},
                   Case{ASR_DEV_CUSTOM, 192, INT32_MAX, INT32_MAX, nullptr},
                   Case{ASR_DEV_CUSTOM, INT32_MAX, 0, 0, nullptr},
                   Case{ASR_DEV_CUSTOM, 192, INT32_MIN, 6, nullptr},
                   // 4,819 output frames of even the 408 classes overflow the model output
                   Case{ASR_DEV_CUSTOM, 38552, 0, 0, nullptr}}) {
        asr_args_t a = {"fake", c.len, c.sl, c.sr, 2, 1};
        tovik_test::StdoutCapture out;
        EXPECT_EQ(ts_asr_init(c.type, (const char *)&g_dev, &a, 0x20), -1);
        std::string text = out.text();
        if (c.line)
            EXPECT_EQ(text, c.line);
        else  // one clear line of our own
            EXPECT_EQ(text.rfind("ts_asr_init: bad geometry (model_in_len " +
                                     std::to_string(c.len) + ", strip_l " + std::to_string(c.sl) +
                                     ", strip_r " + std::to_string(c.sr) + "): ",
                                 0),
                      0u)
                << text;
        // Exactly one printed line per refusal.
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
        // The mask and the new geometry are in place, nothing is open.
        EXPECT_EQ(ts_asr_dbg_flag, 0x20);
        EXPECT_EQ(asrp.model_in_len, c.len);
        // -1 here, as against 1250 after a successful open.
        EXPECT_EQ(asrp.vocab_cnt, -1);
        EXPECT_EQ(g_src.inits, 0);
        EXPECT_EQ(fake_am::loads, 0);
        // With nothing open, decoders cannot be configured.
        EXPECT_EQ(ts_asr_decoder_cfg(DECODER_TYPE_RAW, on_raw, nullptr, 0), -1);
    }
}

TEST_F(Api, CustomSourceWithoutAnOperationIsRefused)
{
    struct Case {
        const char *line;
        void (*punch)(asr_dev_t &); // null: no record at all
    };
    const Case cases[] = {
        {"custom source has no record\n", nullptr},
        {"custom source has no init operation\n", [](asr_dev_t &d) { d.init = nullptr; }},
        {"custom source has no read operation\n", [](asr_dev_t &d) { d.read = nullptr; }},
        {"custom source has no clear operation\n", [](asr_dev_t &d) { d.clear = nullptr; }},
        {"custom source has no deinit operation\n", [](asr_dev_t &d) { d.deinit = nullptr; }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        g_src = Src{};
        fake_am::loads = 0;
        // A copy with one operation removed, so g_dev stays whole for the second half.
        asr_dev_t broken = g_dev;
        if (c.punch)
            c.punch(broken);
        // A null name stands for no record at all.
        const char *name = c.punch ? (const char *)&broken : nullptr;
        asr_args_t a = {"fake", 192, 6, 6, 2, 1};
        {
            tovik_test::StdoutCapture out;
            EXPECT_EQ(ts_asr_init(ASR_DEV_CUSTOM, name, &a, 0), -1);
            EXPECT_EQ(out.text(), c.line);
            // Nothing was started, so nothing is open and nothing is owed a release.
            EXPECT_EQ(ts_asr_run(1), 0);
            EXPECT_EQ(ts_asr_decoder_cfg(DECODER_TYPE_RAW, on_raw, nullptr, 0), -1);
            ts_asr_deinit();
        }
        // No operation of the record was called.
        EXPECT_EQ(g_src.inits + g_src.reads + g_src.clears + g_src.deinits, 0);
        EXPECT_EQ(fake_am::loads, 0);

        // In place of the source of an open engine: no caller's record is taken there.
        ASSERT_EQ(open_custom(), 0);
        tovik_test::StdoutCapture out;
        // Type 5 is refused in set_dev even with a complete record.
        EXPECT_EQ(ts_asr_set_dev(ASR_DEV_CUSTOM, name), -1);
        EXPECT_EQ(out.text(), "error device type 5\n");
        // The old source was closed before the refusal, so no block runs.
        EXPECT_EQ(ts_asr_run(1), 0);
        ts_asr_clear();
        ts_asr_deinit();
        // The source from open_custom is released once, and the close does not release it again.
        EXPECT_EQ(g_src.deinits, 1);
    }
}

TEST_F(Api, FailedStagesReleaseWhatTheyTook)
{
    // First failure at the source: nothing else is started.
    g_src.init_result = -1;
    {
        tovik_test::StdoutCapture out;
        EXPECT_EQ(open_custom(), -1);
    }
    g_src.init_result = 0;
    // Second failure at the model, after the source has started and must be released.
    fake_am::init_result = -1;
    asr_args_t a = {"fake", 192, 6, 6, 2, 1};
    tovik_test::StdoutCapture out;
    EXPECT_EQ(ts_asr_init(ASR_DEV_CUSTOM, (const char *)&g_dev, &a, 0), -1);
    EXPECT_NE(out.text().find("am_init error!\n"), std::string::npos);
    // Two source starts in all, and only the second, which succeeded, is released.
    EXPECT_EQ(g_src.inits, 2);
    EXPECT_EQ(g_src.deinits, 1);
    fake_am::init_result = 0;
    ts_asr_deinit();  // nothing open: no second release
    EXPECT_EQ(g_src.deinits, 1);
    // A failed open leaves the engine closed, so it can be opened again.
    EXPECT_EQ(open_custom(), 0);
}

TEST_F(Api, OpenWhileOpenIsRefused)
{
    ASSERT_EQ(open_custom(), 0);
    asr_args_t a = {"other", 200, 0, 0, 1, 0};
    tovik_test::StdoutCapture out;
    // A second open is refused while one is active and changes nothing: geometry, syllable count
    // and debug mask keep the first open's values.
    EXPECT_EQ(ts_asr_init(ASR_DEV_CUSTOM, (const char *)&g_dev, &a, 0x04), -1);
    EXPECT_FALSE(out.text().empty());
    EXPECT_EQ(asrp.model_in_len, 192);
    EXPECT_EQ(asrp.vocab_cnt, 1250);
    EXPECT_EQ(ts_asr_dbg_flag, 0);
    EXPECT_EQ(g_src.inits, 1);
}

TEST_F(Api, RunCountsBlocks)
{
    ASSERT_EQ(open_custom(), 0);
    ASSERT_EQ(ts_asr_decoder_cfg(DECODER_TYPE_RAW, on_raw, nullptr, 0), 0);
    // Counts of zero or below run nothing and never touch the source.
    for (int32_t n : {0, -5})
        EXPECT_EQ(ts_asr_run(n), 0);
    EXPECT_EQ(g_src.reads, 0);
    EXPECT_EQ(ts_asr_run(3), 3);
    // Each block hands 12 frames to the raw decoder.
    EXPECT_EQ(g_calls, (std::vector<std::string>{"raw12", "raw12", "raw12"}));
    fake_am::infer_result = -2;  // a failed model run ends the loop
    // A model failure on the first block gives 0 blocks.
    EXPECT_EQ(ts_asr_run(3), 0);
    fake_am::infer_result = 0;
    g_src.blocks_left = 1;
    tovik_test::StdoutCapture out;
    // One block is read before the source runs dry; the run-out line is printed and the count is
    // the blocks finished.
    EXPECT_EQ(ts_asr_run(3), 1);
    EXPECT_EQ(out.text(), "read device error or runout!\n");
}

TEST_F(Api, WavOfOneAndAHalfBlocks)
{
    std::string dir = tovik_test::temp_dir("api_wav");
    // One and a half blocks of 12288 samples; the partial second block still counts, so a run of 5
    // gives 2.
    std::vector<int16_t> s(12288 + 6144, 1000);
    ASSERT_TRUE(tovik_test::write_wav16(dir + "/a.wav", s));
    asr_args_t a = {"fake", 192, 6, 6, 2, 1};
    {
        tovik_test::StdoutCapture out;
        ASSERT_EQ(ts_asr_init(ASR_DEV_WAV, (dir + "/a.wav").c_str(), &a, 0), 0);
    }
    tovik_test::StdoutCapture out;
    EXPECT_EQ(ts_asr_run(5), 2);
    EXPECT_EQ(out.text(), "read device error or runout!\n");
    ts_asr_clear();  // rewinds the file
    // After the rewind the file's first block is available again.
    EXPECT_EQ(ts_asr_run(1), 1);
}

TEST_F(Api, SetDevice)
{
    std::string dir = tovik_test::temp_dir("api_setdev");
    ASSERT_TRUE(tovik_test::write_wav16(dir + "/a.wav", std::vector<int16_t>(12288 * 2, 500)));
    ASSERT_EQ(open_custom(), 0);
    decoder_dig_args_t d = {640};
    {
        tovik_test::StdoutCapture out;
        ASSERT_EQ(ts_asr_decoder_cfg(DECODER_TYPE_DIG, on_dig, &d, 1), 0);
    }
    {   // to a WAV file: decoders stay, the old source is closed
        tovik_test::StdoutCapture out;
        ASSERT_EQ(ts_asr_set_dev(ASR_DEV_WAV, (dir + "/a.wav").c_str()), 0);
        EXPECT_EQ(g_src.deinits, 1);
        // Two full blocks from the file, each adding one callback entry.
        EXPECT_EQ(ts_asr_run(5), 2);
        EXPECT_EQ(g_calls.size(), 2u);
    }
    {   // type 5 is for the open only: the current source goes first, then the refusal
        tovik_test::StdoutCapture out;
        EXPECT_EQ(ts_asr_set_dev(ASR_DEV_CUSTOM, (const char *)&g_dev), -1);
        EXPECT_EQ(out.text(), "error device type 5\n");
    }
    // g_dev was never started again.
    EXPECT_EQ(g_src.inits, 1);
    // Without a source nothing runs and nothing is released twice.
    EXPECT_EQ(ts_asr_run(2), 0);
    ts_asr_clear();
    std::vector<pnyp_t> f(12 * AM_TOPK, pnyp_t{1249, 1.0f});
    ts_asr_wfst_run(f.data());  // the decoders still work on given frames
    // Given frames still reach the digit decoder, which passes "_".
    EXPECT_EQ(g_calls.back(), "dig:_");
    {
        tovik_test::StdoutCapture out;
        // A missing file fails in the front end's init, leaving the engine without a source.
        EXPECT_EQ(ts_asr_set_dev(ASR_DEV_WAV, "/nonexistent.wav"), -1);
        EXPECT_NE(out.text().find("pp_init error!\n"), std::string::npos);
    }
    ts_asr_deinit();
    // The final close does not release g_dev again; that happened at the first swap.
    EXPECT_EQ(g_src.deinits, 1);
}

TEST_F(Api, DecoderConfiguration)
{
    ASSERT_EQ(open_custom(), 0);
    {
        tovik_test::StdoutCapture out;
        EXPECT_EQ(ts_asr_decoder_cfg(3, on_raw, nullptr, 0), -1);
        EXPECT_EQ(out.text(), "decoder type 3 not support\n");
    }
    // A null callback configures nothing and still returns 0.
    EXPECT_EQ(ts_asr_decoder_cfg(DECODER_TYPE_DIG, nullptr, nullptr, 0), 0);  // not active
    decoder_dig_args_t d = {640};
    tovik_test::StdoutCapture out;
    ASSERT_EQ(ts_asr_decoder_cfg(DECODER_TYPE_DIG, on_dig, &d, 1), 0);
    ASSERT_EQ(ts_asr_decoder_cfg(DECODER_TYPE_RAW, on_raw, nullptr, 0), 0);
    std::vector<pnyp_t> f(12 * AM_TOPK, pnyp_t{1249, 1.0f});
    ts_asr_wfst_run(f.data());
    // The raw decoder runs before the digit decoder although the digit decoder was configured
    // first.
    EXPECT_EQ(g_calls, (std::vector<std::string>{"raw12", "dig:_"}));
    // Type ALL with null removes every decoder, so neither the next run nor the given frames add
    // entries.
    EXPECT_EQ(ts_asr_decoder_cfg(DECODER_TYPE_ALL, nullptr, nullptr, 0), 0);
    ts_asr_run(1);
    ts_asr_wfst_run(f.data());
    EXPECT_EQ(g_calls.size(), 2u);
}

// Callbacks that reach back into the engine.
int g_reentry;
int32_t reenter(void *, int32_t)
{
    // g_reentry selects which engine call the raw callback makes from inside decoding: 0 opens, 1
    // closes, 2 runs, 3 removes the digit decoder and clears.
    switch (g_reentry) {
    case 0: {
        asr_args_t a = {"fake", 192, 6, 6, 2, 1};
        // Refused while a block is being decoded.
        EXPECT_EQ(ts_asr_init(ASR_DEV_CUSTOM, (const char *)&g_dev, &a, 0), -1);
        break;
    }
    case 1:
        ts_asr_deinit();
        break;
    case 2:
        EXPECT_EQ(ts_asr_run(1), 0);
        break;
    case 3:  // allowed: later decoders of the block see the change
        ts_asr_decoder_cfg(DECODER_TYPE_DIG, nullptr, nullptr, 0);
        ts_asr_clear();
        break;
    }
    g_calls.push_back("raw");
    return 0;
}

TEST_F(Api, CallbacksCannotPullTheEngineAway)
{
    ASSERT_EQ(open_custom(), 0);
    decoder_dig_args_t d = {640};
    // Cases 0 to 2 must each be refused with a line containing "refused", while the run still
    // finishes both blocks and the given frames.
    for (g_reentry = 0; g_reentry < 3; g_reentry++) {
        g_calls.clear();
        tovik_test::StdoutCapture out;
        ASSERT_EQ(ts_asr_decoder_cfg(DECODER_TYPE_RAW, reenter, nullptr, 0), 0);
        ASSERT_EQ(ts_asr_decoder_cfg(DECODER_TYPE_DIG, on_dig, &d, 1), 0);
        EXPECT_EQ(ts_asr_run(2), 2) << g_reentry;
        std::vector<pnyp_t> f(12 * AM_TOPK, pnyp_t{1249, 1.0f});
        ts_asr_wfst_run(f.data());
        // Three decode passes, two blocks and the given frames, each raw then dig.
        EXPECT_EQ(g_calls, (std::vector<std::string>{"raw", "dig:_", "raw", "dig:_", "raw", "dig:_"}));
        EXPECT_NE(out.text().find("refused"), std::string::npos) << g_reentry;
    }
    g_calls.clear();
    g_reentry = 3;
    // In case 3 the raw callback removes the digit decoder before it runs in the first block, so
    // both blocks log only raw.
    EXPECT_EQ(ts_asr_run(2), 2);
    EXPECT_EQ(g_calls, (std::vector<std::string>{"raw", "raw"}));
}

TEST_F(Api, CallbackLeavingByAnExceptionLeavesTheEngineUsable)
{
    ASSERT_EQ(open_custom(), 0);
    // The exception passes through run and wfst_run to the caller.
    ASSERT_EQ(ts_asr_decoder_cfg(DECODER_TYPE_RAW, [](void *, int32_t) -> int32_t {
        throw std::runtime_error("callback failed");
    }, nullptr, 0), 0);
    std::vector<pnyp_t> f(12 * AM_TOPK, pnyp_t{1249, 1.0f});
    EXPECT_THROW(ts_asr_run(2), std::runtime_error);
    EXPECT_THROW(ts_asr_wfst_run(f.data()), std::runtime_error);

    g_calls.clear();
    // Afterwards configuration, runs and frames work normally and no call is refused, as it would
    // be if a callback still counted as running.
    ASSERT_EQ(ts_asr_decoder_cfg(DECODER_TYPE_RAW, on_raw, nullptr, 0), 0);
    tovik_test::StdoutCapture out;
    EXPECT_EQ(ts_asr_run(1), 1);
    ts_asr_wfst_run(f.data());
    EXPECT_EQ(g_calls, (std::vector<std::string>{"raw12", "raw12"}));
    ts_asr_deinit();
    EXPECT_EQ(out.text().find("refused"), std::string::npos) << out.text();
    asr_args_t a = {"fake", 192, 6, 6, 2, 1};
    // The engine can be opened again after the close.
    EXPECT_EQ(ts_asr_init(ASR_DEV_CUSTOM, (const char *)&g_dev, &a, 0), 0);
}

TEST_F(Api, DebugMaskReachesTheStages)
{
    // ASR_DBG_AM_TIME prints timing lines for the model stage and for result decoding in each
    // block.
    ASSERT_EQ(open_custom(192, 6, 6, ASR_DBG_AM_TIME), 0);
    tovik_test::StdoutCapture out;
    EXPECT_EQ(ts_asr_run(1), 1);
    std::string t = out.text();
    EXPECT_NE(t.find("AM Model use "), std::string::npos);
    EXPECT_NE(t.find("decode_result use "), std::string::npos);
}

} // namespace
