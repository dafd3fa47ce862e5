// The dispatcher's type codes, removal masks and callback order, and the raw decoder.
#include "asr_lib/decoder/decoder.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "asr_lib/am/am_vocab.h"
#include "asr_lib/asr_param.h"
#include "asr_lib/decoder/decoder_kws.h"
#include "tests/asr_lib/decoder/wfst/wfst_test_util.h"
#include "tests/support/test_support.h"

namespace {

// Callback log shared by every test callback: names in call order, plus lengths from the raw
// callbacks only.
std::vector<std::string> g_calls;
std::vector<int32_t> g_lens;

int32_t raw_a(void *, int32_t len) { g_calls.push_back("rawA"); g_lens.push_back(len); return 0; }
int32_t raw_b(void *, int32_t len) { g_calls.push_back("rawB"); g_lens.push_back(len); return 0; }
// The non-raw callbacks record only their name, so g_lens holds raw lengths alone.
int32_t dig(void *, int32_t) { g_calls.push_back("dig"); return 0; }
int32_t wfst(void *, int32_t) { g_calls.push_back("wfst"); return 0; }
int32_t kws(void *, int32_t) { g_calls.push_back("kws"); return 0; }

// Each test starts from the default engine state with one block of valid_frames frames, every
// candidate class 1249 with p 0.1. Every decoder is removed afterwards, so none carries into the
// next test.
class Dispatcher : public ::testing::Test {
protected:
    void SetUp() override
    {
        tovik_test::default_engine_state();
        frames_.assign((size_t)asrp.valid_frames * AM_TOPK, pnyp_t{1249, 0.1f});
        g_calls.clear();
        g_lens.clear();
    }
    void TearDown() override { decoder_deinit(DECODER_TYPE_ALL); }
    void run() { decoder_run(frames_.data()); }
    std::vector<pnyp_t> frames_;
};

TEST_F(Dispatcher, RefusesAnythingButOneTypeCode)
{
    // Each code is refused with -1 and a printed line naming it. None registers a decoder, so the
    // run that follows reaches no callback.
    for (int32_t type : {0, 3, 6, 16, -1, 0xffff}) {
        tovik_test::StdoutCapture out;
        EXPECT_EQ(decoder_init(type, raw_a, nullptr, 0), -1);
        EXPECT_EQ(out.text(), "decoder type " + std::to_string(type) + " not support\n");
    }
    run();
    EXPECT_TRUE(g_calls.empty());
}

TEST_F(Dispatcher, RunsActiveDecodersInFixedOrder)
{
    decoder_dig_args_t d = {640};
    tovik_test::StdoutCapture out;
    // Added in reverse order: the run order does not depend on it.
    ASSERT_EQ(decoder_init(DECODER_TYPE_DIG, dig, &d, 1), 0);
    ASSERT_EQ(decoder_init(DECODER_TYPE_RAW, raw_a, nullptr, 0), 0);
    run();
    run();
    // Two runs, each calling raw before digit, although digit was started first.
    EXPECT_EQ(g_calls, (std::vector<std::string>{"rawA", "dig", "rawA", "dig"}));
    // Only the raw callback logs a length: 12 per run in the default engine state.
    EXPECT_EQ(g_lens, (std::vector<int32_t>{12, 12}));
}

TEST_F(Dispatcher, RemovalMasks)
{
    decoder_dig_args_t d = {640};
    struct Case { int32_t mask; std::vector<std::string> left; };
    // Masks 0 and 0x10 remove nothing; a single type removes just that decoder; both bits or
    // DECODER_TYPE_ALL remove both.
    for (const Case &c : {Case{0, {"rawA", "dig"}}, Case{0x10, {"rawA", "dig"}},
                          Case{DECODER_TYPE_RAW, {"dig"}}, Case{DECODER_TYPE_DIG, {"rawA"}},
                          Case{DECODER_TYPE_RAW | DECODER_TYPE_DIG, {}},
                          Case{DECODER_TYPE_ALL, {}}}) {
        tovik_test::StdoutCapture out;
        // Both decoders are started afresh for each mask, after the previous case removed
        // everything.
        decoder_init(DECODER_TYPE_RAW, raw_a, nullptr, 0);
        decoder_init(DECODER_TYPE_DIG, dig, &d, 1);
        decoder_deinit(c.mask);
        g_calls.clear();
        run();
        EXPECT_EQ(g_calls, c.left) << "mask " << c.mask;
        decoder_deinit(DECODER_TYPE_ALL);
    }
    // Stopping what is not active changes nothing.
    decoder_deinit(DECODER_TYPE_ALL);
    g_calls.clear();
    run();
    EXPECT_TRUE(g_calls.empty());
}

TEST_F(Dispatcher, SecondRawStartReplacesCallback)
{
    decoder_init(DECODER_TYPE_RAW, raw_a, nullptr, 0);
    run();
    decoder_init(DECODER_TYPE_RAW, raw_b, nullptr, 0);
    run();
    decoder_clear();  // the raw decoder keeps nothing to clear
    run();
    // The second raw start replaces raw_a instead of adding a callback, and decoder_clear leaves
    // the raw decoder active.
    EXPECT_EQ(g_calls, (std::vector<std::string>{"rawA", "rawB", "rawB"}));
}

TEST_F(Dispatcher, RawHandsOverTheBlockItself)
{
    // Static, so the capture-free lambda can reach it and still convert to a plain function
    // pointer.
    static const pnyp_t *seen;
    decoder_init(DECODER_TYPE_RAW, [](void *data, int32_t) -> int32_t {
        seen = (const pnyp_t *)data;
        return 0;
    }, nullptr, 0);
    run();
    // Pointer equality: the raw decoder forwards the caller's block itself.
    EXPECT_EQ(seen, frames_.data());
}

int32_t first_cb(void *, int32_t) { g_calls.push_back("first"); return 0; }
int32_t second_cb(void *, int32_t) { g_calls.push_back("second"); return 0; }

// good_args start the decoder before and after the refusal. bad_args go to the refused start,
// where nullptr means no argument record at all.
struct RefusedStart {
    const char *what;
    int32_t type;
    void *good_args;
    void *bad_args;
};

// A decoder whose start is refused holds nothing afterwards: the callback of an earlier
// start is gone and nothing of the decoder stays allocated (the sanitizer tree checks leaks).
TEST_F(Dispatcher, RefusedStartHoldsNothing)
{
    static decoder_dig_args_t dig_args = {640};
    static const char *const kw_ok[] = {"ni3 hao3"};
    static const char *const kw_bad[] = {"ni3 xx"};
    static const float gates[] = {0.5f};
    static decoder_kws_args_t kws_ok = {kw_ok, gates, 1, 1};
    static decoder_kws_args_t kws_bad = {kw_bad, gates, 1, 1};
    // Files for the large-vocabulary decoder, a graph plus phone and word symbol tables, written
    // under a scratch directory that is removed at the end.
    const std::string dir = wfst_test::plain_dir("refused");
    const wfst_test::GraphFiles g = wfst_test::write_graph(dir, "g", "0 1 2 1\n1 0 0 0\n0\n");
    const std::string phones = tovik_test::write_file(dir + "/phones.txt", "<eps>\nsil\nni3\n");
    const std::string words = tovik_test::write_file(dir + "/words.txt", "<eps>\nw\n");
    decoder_wfst_args_t wfst_ok = {g.sfst.c_str(), g.sym.c_str(), phones.c_str(), words.c_str(),
                                   8.0f, 10.0f, 0.5f, 0};
    decoder_wfst_args_t wfst_bad = wfst_ok;
    // Only the word table path differs, pointing at a file that does not exist.
    wfst_bad.words_txt = "nowhere/words.txt";
    const RefusedStart cases[] = {
        {"digit, no record", DECODER_TYPE_DIG, &dig_args, nullptr},
        {"large vocabulary, no record", DECODER_TYPE_WFST, &wfst_ok, nullptr},
        {"large vocabulary, no word table", DECODER_TYPE_WFST, &wfst_ok, &wfst_bad},
        {"keyword, no record", DECODER_TYPE_KWS, &kws_ok, nullptr},
        {"keyword, unknown syllable", DECODER_TYPE_KWS, &kws_ok, &kws_bad},
    };
    for (const RefusedStart &c : cases) {
        tovik_test::StdoutCapture out;
        g_calls.clear();
        // A good start must succeed and its callback must fire once before the refusal is tried.
        ASSERT_EQ(decoder_init(c.type, first_cb, c.good_args, 1), 0) << c.what;
        run();
        EXPECT_EQ(g_calls, (std::vector<std::string>{"first"})) << c.what;
        // The refused start drops the earlier callback: the later runs and the clear add no call,
        // so "first" stays the only entry.
        EXPECT_NE(decoder_init(c.type, second_cb, c.bad_args, 1), 0) << c.what;
        run();
        decoder_clear();
        run();
        EXPECT_EQ(g_calls, (std::vector<std::string>{"first"})) << c.what;
        // Removing the refused decoder is harmless, and a good start works again.
        decoder_deinit(c.type);
        // Starting again with good arguments after the removal must bring in the new callback.
        ASSERT_EQ(decoder_init(c.type, second_cb, c.good_args, 1), 0) << c.what;
        run();
        EXPECT_EQ(g_calls.back(), "second") << c.what;
        decoder_deinit(c.type);
    }
    // kws_similar_row(0) must be null once every keyword start in the loop has been undone.
    EXPECT_EQ(kws_similar_row(0), nullptr);
    std::filesystem::remove_all(dir);
}

TEST_F(Dispatcher, AllFourDecoders)
{
    std::string dir = wfst_test::plain_dir("dispatch");
    wfst_test::GraphFiles g = wfst_test::write_graph(dir, "g", "0 1 2 1\n1 0 0 0\n0\n");
    std::string phones = tovik_test::write_file(dir + "/phones.txt", "<eps>\nsil\nni3\n");
    std::string words = tovik_test::write_file(dir + "/words.txt", "<eps>\nw\n");
    decoder_wfst_args_t w = {g.sfst.c_str(), g.sym.c_str(), phones.c_str(), words.c_str(),
                             8.0f, 10.0f, 0.5f, 0};
    decoder_dig_args_t d = {640};
    const char *kw[] = {"ni3"};
    const float gate[] = {0.5f};
    decoder_kws_args_t k = {kw, gate, 1, 1};
    tovik_test::StdoutCapture out;
    // The large-vocabulary decoder's own failure code comes back unchanged.
    decoder_wfst_args_t missing = w;
    missing.words_txt = "nowhere/words.txt";
    // The missing word table makes the start fail with -3, which decoder_init passes back
    // unchanged.
    EXPECT_EQ(decoder_init(DECODER_TYPE_WFST, wfst, &missing, 8), -3);
    ASSERT_EQ(decoder_init(DECODER_TYPE_KWS, kws, &k, 4), 0);
    ASSERT_EQ(decoder_init(DECODER_TYPE_WFST, wfst, &w, 8), 0);
    ASSERT_EQ(decoder_init(DECODER_TYPE_DIG, dig, &d, 1), 0);
    ASSERT_EQ(decoder_init(DECODER_TYPE_RAW, raw_a, nullptr, 0), 0);
    // All four were started in reverse of the run order, which stays raw, digit, large vocabulary,
    // keyword.
    run();
    EXPECT_EQ(g_calls, (std::vector<std::string>{"rawA", "dig", "wfst", "kws"}));
    g_calls.clear();
    // Two bits in one mask remove both decoders, and the other two keep their order.
    decoder_deinit(DECODER_TYPE_WFST | DECODER_TYPE_RAW);
    run();
    EXPECT_EQ(g_calls, (std::vector<std::string>{"dig", "kws"}));
    std::filesystem::remove_all(dir);
}

} // namespace
