// Keyword spotter: parsing, similar table, start/stop/reset, search and per-block step.
#include <math.h>

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "asr_lib/am/am_vocab.h"
#include "asr_lib/asr_param.h"
#include "asr_lib/decoder/decoder.h"
#include "asr_lib/decoder/decoder_kws.h"
#include "tests/support/alloc_count.h"
#include "tests/support/test_support.h"

namespace {

// ---------------------------------------------------------------------------------------
// Fixture: the engine as it stands after an open with the defaults and the toned vocabulary.

struct Cand {
    const char *pny;
    float p;
};

// Syllables that no keyword below uses: they fill a frame up to ten candidates.
const char *const kFillers[] = {"qq",      "sam",    "beyond", "zhuang1", "shuang1",
                                "chuang2", "zhuai1", "nou4",   "cuan2",   "kua3"};

// Linear scan of the toned vocabulary for an exact entry; a missing syllable fails the test and
// gives -1.
int32_t idx(const char *pny)
{
    for (int32_t i = 0; i < AM_PNYTONE_VOCAB_CNT; i++) {
        if (std::string(am_pnytone_vocab[i]) == pny)
            return i;
    }
    ADD_FAILURE() << "no syllable " << pny;
    return -1;
}

using Frame = std::vector<pnyp_t>;

// The named candidates first, in the given order, then unrelated fillers at 0.
Frame frame(std::initializer_list<Cand> cands)
{
    // Fillers are added in order and only up to AM_TOPK. Fillers at 0 never match the keywords,
    // and the named candidates keep their given order, which decides which blank candidate is
    // found first.
    Frame f;
    for (const Cand &c : cands)
        f.push_back({idx(c.pny), c.p});
    for (int32_t i = 0; f.size() < AM_TOPK; i++)
        f.push_back({idx(kFillers[i]), 0.0f});
    return f;
}

// A blank at 1.0 leaves the probability of a path as it was.
Frame silent() { return frame({{"_", 1.0f}}); }

std::vector<pnyp_t> flatten(const std::vector<Frame> &frames)
{
    std::vector<pnyp_t> out;
    for (const Frame &f : frames)
        out.insert(out.end(), f.begin(), f.end());
    return out;
}

// What record_cb saw: the number of calls and the scores of the last one.
struct CbLog {
    int calls = 0;
    std::vector<float> last;
} g_cb;

int32_t record_cb(void *data, int32_t len)
{
    g_cb.calls++;
    const float *s = (const float *)data;
    // A negative length is stored as no scores.
    g_cb.last.assign(s, s + (len > 0 ? len : 0));
    return 0;
}

// Ignores its scores, so a test can tell that record_cb is no longer the one called.
int32_t other_cb(void *, int32_t) { return 0; }

class Kws : public ::testing::Test {
protected:
    // kws_frame_cnt is reset here because the step counts frames even while the spotter is
    // inactive.
    void SetUp() override
    {
        asrp.vocab_cnt = AM_PNYTONE_VOCAB_CNT;
        asrp.valid_frames = 12;
        am_vocab = am_pnytone_vocab;
        ts_asr_dbg_flag = 0;
        kws_frame_cnt = 0;
        g_cb = {};
    }
    void TearDown() override { decoder_kws_deinit(); }

    // Wraps decoder_kws_init and copies what it prints into *out when out is given; the vectors
    // stay alive for the whole call.
    int32_t start(std::vector<const char *> kws, std::vector<float> gates, int32_t auto_similar,
                  std::string *out = nullptr, asr_cb_t cb = record_cb)
    {
        decoder_kws_args_t a = {kws.data(), gates.data(), (int32_t)kws.size(), auto_similar};
        tovik_test::StdoutCapture cap;
        int32_t rc = decoder_kws_init(cb, &a, 4);
        if (out)
            *out = cap.text();
        return rc;
    }

    // One block of the default geometry.
    void run(const std::vector<Frame> &block)
    {
        // A block must hold exactly valid_frames frames.
        ASSERT_EQ((int32_t)block.size(), asrp.valid_frames);
        std::vector<pnyp_t> flat = flatten(block);
        decoder_kws_run(flat.data());
    }

    void run_silent(int blocks = 1)
    {
        for (int b = 0; b < blocks; b++)
            run(std::vector<Frame>(asrp.valid_frames, silent()));
    }

    // Makes the log hold `log` (kws_log_len frames) after the next block, then runs it.
    void run_with_log(const std::vector<Frame> &log)
    {
        // The next push moves the log back by one block, so the older frames of the wanted log are
        // written vf frames further on. With len 24 and vf 12, log[0..12) goes to kws_log[12..24),
        // moves to kws_log[0..12) in the push, and the block then fills 12..24.
        const int32_t vf = asrp.valid_frames, len = kws_log_len;
        ASSERT_EQ((int32_t)log.size(), len);
        for (int32_t t = 0; t < len - vf; t++)
            std::copy(log[t].begin(), log[t].end(), kws_log[t + vf]);
        run(std::vector<Frame>(log.begin() + (len - vf), log.end()));
    }
};

// ni3 at frame at and hao3 at at + 1, each with the blank taking the rest, and silence everywhere
// else.
std::vector<Frame> with_utterance(int32_t len, int32_t at, float p1, float p2)
{
    std::vector<Frame> log(len, silent());
    log[at] = frame({{"ni3", p1}, {"_", 1.0f - p1}});
    log[at + 1] = frame({{"hao3", p2}, {"_", 1.0f - p2}});
    return log;
}

// A row is KWS_SIMILAR_MAX entries; without a table the result is empty.
std::vector<uint16_t> row_of(const char *pny)
{
    const uint16_t *r = kws_similar_row(idx(pny));
    if (r == nullptr)
        return {};
    return std::vector<uint16_t>(r, r + KWS_SIMILAR_MAX);
}

// Expected row, padded with KWS_SIMILAR_NONE.
std::vector<uint16_t> row(std::initializer_list<const char *> pnys)
{
    std::vector<uint16_t> r;
    for (const char *p : pnys)
        r.push_back((uint16_t)idx(p));
    r.resize(KWS_SIMILAR_MAX, KWS_SIMILAR_NONE);
    return r;
}

// ---------------------------------------------------------------------------------------
// Parsing

struct ParseCase {
    const char *text;
    int32_t rc;
    std::vector<const char *> pny;
};

TEST_F(Kws, ParseKeywordTexts)
{
    const std::string long_piece(40, 'a');
    // The cases pin these rules: one trailing space is allowed but leading or doubled spaces are
    // not; an empty text gives no syllables; six syllables are accepted and seven refused; unknown
    // syllables and overlong pieces are refused; the gate is stored as given.
    const ParseCase cases[] = {
        {"ni3 hao3", 0, {"ni3", "hao3"}},
        {"ni3 hao3 ", 0, {"ni3", "hao3"}},
        {" ni3 hao3", -1, {}},
        {"ni3  hao3", -1, {}},
        {"ni3 hao3  ", -1, {}},
        {"", 0, {}},
        {"ni3 hao9", -1, {}},
        {"shi", 0, {"shi"}},
        {"ni3 hao3 ni3 hao3 ni3 hao3", 0, {"ni3", "hao3", "ni3", "hao3", "ni3", "hao3"}},
        {"ni3 hao3 ni3 hao3 ni3 hao3 ni3", -1, {}},
        {"aaaaaaaaaaaaaaaaaaa", -1, {}},
        {long_piece.c_str(), -1, {}},
        {"ni3 aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", -1, {}},
    };
    for (const ParseCase &c : cases) {
        asr_kw_t kw = {};
        int32_t rc = _parse_kw(c.text, 0.25f, &kw);
        EXPECT_EQ(rc, c.rc) << "'" << c.text << "'";
        if (rc != 0)
            continue;
        ASSERT_EQ(kw.pny_cnt, c.pny.size()) << c.text;
        for (size_t i = 0; i < c.pny.size(); i++)
            EXPECT_EQ(kw.pny[i], idx(c.pny[i])) << c.text << " piece " << i;
        EXPECT_EQ(kw.text, c.text);
        EXPECT_EQ(kw.gate, 0.25f);
    }
}

TEST_F(Kws, Pny2IdxFindsWholeEntriesOnly)
{
    // Only whole entries match: a prefix, an empty string or null gives -1.
    EXPECT_EQ(pny2idx("de"), 0);
    EXPECT_EQ(pny2idx("shi"), 901);
    EXPECT_EQ(pny2idx("_"), 1249);
    EXPECT_EQ(pny2idx("sh"), -1);
    EXPECT_EQ(pny2idx(""), -1);
    EXPECT_EQ(pny2idx(nullptr), -1);
}

// ---------------------------------------------------------------------------------------
// Start, stop, reset

TEST_F(Kws, StartListsKeywords)
{
    std::string out;
    // The listing names each keyword with a two-digit index; with 12 frames per block the log is
    // 24 frames long.
    ASSERT_EQ(start({"ni3 hao3", "xiao3 du4"}, {0.5f, 0.5f}, 0, &out), 0);
    EXPECT_EQ(out, "kws log 2.048s, len 24\n"
                   "decoder_kws_init get 2 kws\n"
                   "  00, ni3 hao3\n"
                   "  01, xiao3 du4\n");
    EXPECT_EQ(kws_cnt, 2);
    EXPECT_EQ(kws_inited, 1);
}

TEST_F(Kws, StartFailsOnBadKeywordAfterListingTheOnesBefore)
{
    std::string out;
    // Init lists keywords up to the bad one, reports it, and ends with no keywords and no
    // callback.
    EXPECT_EQ(start({"ni3 hao3", "ni3 xx", "hao3"}, {0.5f, 0.5f, 0.5f}, 0, &out), -1);
    EXPECT_EQ(out, "kws log 2.048s, len 24\n"
                   "decoder_kws_init get 3 kws\n"
                   "  00, ni3 hao3\n"
                   "parse kws ni3 xx error!\n");
    EXPECT_EQ(kws_cnt, 0);
    run_silent();
    EXPECT_EQ(g_cb.calls, 0);
}

struct CountCase {
    int32_t cnt;
    int32_t rc;
    const char *message; // expected somewhere in the output
};

TEST_F(Kws, KeywordCountLimits)
{
    // 100 keywords are accepted, 101 refused and a negative count refused; every output starts
    // with the log line.
    const CountCase cases[] = {
        {0, 0, "decoder_kws_init get 0 kws\n"},
        {100, 0, "  99, ni3 hao3\n"},
        {101, -1, "cnt exceed ASR_KW_MAX!\n"},
        {-1, -1, "kws cnt -1 below 0!\n"},
    };
    for (const CountCase &c : cases) {
        g_cb = {};
        decoder_kws_deinit();
        // A negative count gets an empty list, while the count passed stays negative.
        std::vector<const char *> kws(c.cnt > 0 ? c.cnt : 0, "ni3 hao3");
        std::vector<float> gates(kws.size(), 0.5f);
        decoder_kws_args_t a = {kws.data(), gates.data(), c.cnt, 0};
        tovik_test::StdoutCapture cap;
        int32_t rc = decoder_kws_init(record_cb, &a, 4);
        std::string out = cap.text();
        EXPECT_EQ(rc, c.rc) << c.cnt;
        EXPECT_EQ(out.rfind("kws log 2.048s, len 24\n", 0), 0u) << out;
        EXPECT_NE(out.find(c.message), std::string::npos) << out;
        // Over two blocks, a started spotter reports twice with one score per keyword; a refused
        // one reports nothing.
        run_silent(2);
        if (c.rc == 0) {
            EXPECT_EQ(g_cb.calls, 2) << c.cnt;
            EXPECT_EQ((int32_t)g_cb.last.size(), c.cnt);
        } else {
            EXPECT_EQ(g_cb.calls, 0) << c.cnt;
            EXPECT_EQ(kws_cnt, 0);
        }
    }
}

TEST_F(Kws, StartRefusesGeometryTheLogCannotHold)
{
    // Block sizes of 0, 101 or below zero, or a negative vocabulary size, refuse the start before
    // anything is built, leaving no callback and no table.
    const std::pair<int32_t, int32_t> cases[] = {
        {0, AM_PNYTONE_VOCAB_CNT}, {101, AM_PNYTONE_VOCAB_CNT}, {-3, AM_PNYTONE_VOCAB_CNT},
        {12, -1}};
    for (auto [vf, vocab] : cases) {
        asrp.valid_frames = vf;
        asrp.vocab_cnt = vocab;
        std::string out;
        EXPECT_EQ(start({"ni3 hao3"}, {0.5f}, 1, &out), -1) << vf << " " << vocab;
        EXPECT_EQ(out, "kws engine not ready: valid_frames " + std::to_string(vf) +
                           ", vocab_cnt " + std::to_string(vocab) + "\n");
        EXPECT_EQ(kws_cb, nullptr);
        EXPECT_EQ(kws_similar_row(0), nullptr);
    }
}

TEST_F(Kws, LogLengthFollowsBlockSize)
{
    // Every case equals the smallest multiple of the block size that is at least 16: 12 gives 24,
    // 7 gives 21, and 16 and 100 give themselves.
    const std::pair<int32_t, int32_t> cases[] = {{12, 24}, {8, 16},  {16, 16}, {15, 30},
                                                 {1, 16},  {3, 18},  {7, 21},  {9, 18},
                                                 {11, 22}, {14, 28}, {100, 100}};
    for (auto [vf, len] : cases) {
        asrp.valid_frames = vf;
        std::string out;
        ASSERT_EQ(start({}, {}, 0, &out), 0) << vf;
        EXPECT_EQ(kws_log_len, len) << vf;
        EXPECT_EQ(out.rfind("kws log 2.048s, len " + std::to_string(len) + "\n", 0), 0u)
            << out;
    }
}

TEST_F(Kws, FailedRestartLeavesSpotterInactive)
{
    ASSERT_EQ(start({"ni3 hao3"}, {0.5f}, 0), 0);
    run_silent();
    ASSERT_EQ(g_cb.calls, 1);
    // A failed init also drops what the earlier successful init had set up.
    EXPECT_EQ(start({"ni3 xx"}, {0.5f}, 0), -1);
    run_silent();
    EXPECT_EQ(g_cb.calls, 1);
    // Holds nothing: stopped, no similar table, registration refused.
    EXPECT_EQ(kws_inited, 0);
    EXPECT_EQ(kws_similar_row(idx("hao3")), nullptr);
    const char *sim[] = {"hao1"};
    EXPECT_EQ(decoder_kws_reg_similar("hao3", sim, 1), -1);
}

TEST_F(Kws, RestartReplacesCallbackAndKeywords)
{
    ASSERT_EQ(start({"ni3 hao3", "hao3"}, {0.5f, 0.5f}, 0), 0);
    // The second init replaces the callback, so record_cb sees nothing.
    ASSERT_EQ(start({"xiao3 du4"}, {0.5f}, 0, nullptr, other_cb), 0);
    run_silent();
    EXPECT_EQ(g_cb.calls, 0);
    EXPECT_EQ(kws_cnt, 1);
    EXPECT_EQ(kws_keywords[0].pny[0], idx("xiao3"));
}

TEST_F(Kws, StopThenRemovalOrResetDoesNothingMore)
{
    ASSERT_EQ(start({"ni3 hao3"}, {0.5f}, 1), 0);
    decoder_kws_deinit();
    EXPECT_EQ(kws_inited, 0);
    EXPECT_EQ(kws_cb, nullptr);
    EXPECT_EQ(kws_similar_row(idx("hao3")), nullptr);
    run_silent(2); // inactive: only counts frames
    // Two blocks of 12 frames.
    EXPECT_EQ(kws_frame_cnt, 24);
    decoder_kws_deinit();
    // While inactive, neither a second deinit nor a clear touches the frame count.
    decoder_kws_clear();
    EXPECT_EQ(kws_frame_cnt, 24);
    EXPECT_EQ(g_cb.calls, 0);
}

// ---------------------------------------------------------------------------------------
// Similar table

TEST_F(Kws, ToneVariantsFillRows)
{
    // With auto_similar 1, every syllable's row lists all of its tone forms, itself included, with
    // the toneless form first; tone variants match in both directions.
    ASSERT_EQ(start({}, {}, 1), 0);
    EXPECT_EQ(row_of("hao3"), row({"hao", "hao1", "hao2", "hao3", "hao4"}));
    EXPECT_EQ(row_of("ni3"), row({"ni1", "ni2", "ni3", "ni4"}));
    EXPECT_EQ(row_of("shi"), row({"shi", "shi1", "shi2", "shi3", "shi4"}));
    EXPECT_EQ(is_same_pny(idx("hao3"), idx("hao1")), 1);
    EXPECT_EQ(is_same_pny(idx("hao1"), idx("hao3")), 1);
    EXPECT_EQ(is_same_pny(idx("hao3"), idx("xiao3")), 0);
}

TEST_F(Kws, WithoutToneVariantsOnlyTheSyllableItselfCounts)
{
    // Without variants the row is empty, and a syllable matches only itself.
    ASSERT_EQ(start({}, {}, 0), 0);
    EXPECT_EQ(row_of("hao3"), row({}));
    EXPECT_EQ(is_same_pny(idx("hao3"), idx("hao1")), 0);
    EXPECT_EQ(is_same_pny(idx("hao1"), idx("hao3")), 0);
    EXPECT_EQ(is_same_pny(idx("hao3"), idx("hao3")), 1);
}

TEST_F(Kws, ToneVariantsOfTonelessVocabularyAreTheSyllableItself)
{
    // In the toneless vocabulary a row holds only the syllable itself.
    asrp.vocab_cnt = AM_PNY_VOCAB_CNT;
    am_vocab = am_pny_vocab;
    ASSERT_EQ(start({}, {}, 1), 0);
    const uint16_t *r = kws_similar_row(pny2idx("hao"));
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r[0], pny2idx("hao"));
    EXPECT_EQ(r[1], KWS_SIMILAR_NONE);
}

struct RegCase {
    const char *name;
    int32_t auto_similar;
    const char *pny;
    std::vector<const char *> similar;
    int32_t rc;
    std::vector<const char *> row; // the row of "hao3" afterwards
};

TEST_F(Kws, RegisterSimilarRows)
{
    const std::vector<const char *> tones = {"hao", "hao1", "hao2", "hao3", "hao4"};
    const std::vector<const char *> ten = {"xiao3", "jiao3", "qiao3", "lao3", "zao3",
                                           "bao3",  "pao3",  "dao3",  "mao3", "kao3"};
    std::vector<const char *> eleven = ten;
    eleven.push_back("gao3");
    // One similar replaces only entry 0, and ten fill the row. Eleven are refused and leave the
    // row as it was. An unknown similar is refused and empties the row, an unknown syllable is
    // refused, and none leaves the row unchanged.
    const RegCase cases[] = {
        {"one similar replaces entry 0 only", 1, "hao3", {"xiao3"}, 0,
         {"xiao3", "hao1", "hao2", "hao3", "hao4"}},
        {"ten fill the row", 0, "hao3", ten, 0, ten},
        {"eleven are refused", 1, "hao3", eleven, -1, tones},
        {"unknown similar in position 3 empties the row", 1, "hao3",
         {"hao1", "hao2", "hao4", "xx", "ni3"}, -1, {}},
        {"unknown syllable", 1, "xx", {"hao1"}, -1, tones},
        {"none changes nothing", 1, "hao3", {}, 0, tones},
    };
    for (const RegCase &c : cases) {
        ASSERT_EQ(start({}, {}, c.auto_similar), 0);
        std::vector<const char *> sim = c.similar;
        EXPECT_EQ(decoder_kws_reg_similar(c.pny, sim.data(), (int32_t)sim.size()), c.rc)
            << c.name;
        std::vector<uint16_t> want;
        for (const char *p : c.row)
            want.push_back((uint16_t)idx(p));
        want.resize(KWS_SIMILAR_MAX, KWS_SIMILAR_NONE);
        EXPECT_EQ(row_of("hao3"), want) << c.name;
    }
    // The tenth entry is still examined.
    ASSERT_EQ(start({}, {}, 0), 0);
    ASSERT_EQ(decoder_kws_reg_similar("hao3", const_cast<const char **>(ten.data()), 10), 0);
    // is_same_pny(a, b) looks for b in the row of a: kao3, in the tenth place of hao3's row,
    // matches, but hao3 is not in kao3's row when there are no variants.
    EXPECT_EQ(is_same_pny(idx("hao3"), idx("kao3")), 1);
    EXPECT_EQ(is_same_pny(idx("kao3"), idx("hao3")), 0);
}

TEST_F(Kws, RegistrationNeedsATable)
{
    // Registration works only between init and deinit.
    const char *sim[] = {"xiao3"};
    EXPECT_EQ(decoder_kws_reg_similar("hao3", sim, 1), -1);
    ASSERT_EQ(start({}, {}, 0), 0);
    EXPECT_EQ(decoder_kws_reg_similar("hao3", sim, 1), 0);
    decoder_kws_deinit();
    EXPECT_EQ(decoder_kws_reg_similar("hao3", sim, 1), -1);
}

TEST_F(Kws, SecondStartDropsRegisteredRows)
{
    const char *sim[] = {"xiao3"};
    ASSERT_EQ(start({}, {}, 1), 0);
    ASSERT_EQ(decoder_kws_reg_similar("hao3", sim, 1), 0);
    // A second init rebuilds the table and drops the registered row.
    ASSERT_EQ(start({}, {}, 1), 0);
    EXPECT_EQ(row_of("hao3"), row({"hao", "hao1", "hao2", "hao3", "hao4"}));
    EXPECT_EQ(is_same_pny(idx("hao3"), idx("xiao3")), 0);
}

// ---------------------------------------------------------------------------------------
// Search

TEST_F(Kws, WorkedExample)
{
    // The expected score sums two complete paths that both open at frame 1. ni3 0.8 then hao3 0.6
    // gives 0.48; ni3 0.8, ni3 again at 0.3 as a stay, then hao3 0.3 gives 0.072. Together they
    // make 0.552 at start 1.
    std::vector<Frame> log = {
        frame({{"_", 0.9f}}),
        frame({{"ni3", 0.8f}, {"_", 0.2f}}),
        frame({{"hao3", 0.6f}, {"ni3", 0.3f}, {"_", 0.1f}}),
        frame({{"_", 0.7f}, {"hao3", 0.3f}}),
    };
    std::vector<pnyp_t> flat = flatten(log);
    asr_kw_t kw = {};
    ASSERT_EQ(_parse_kw("ni3 hao3", 0.5f, &kw), 0);
    float score = 0;
    int32_t s = 0;
    cal_frame_kw(flat.data(), 4, &kw, &score, &s);
    // volatile makes the products be formed in float from the same values in the same order, so
    // EXPECT_EQ can compare exactly.
    volatile float a = 0.8f, b = 0.6f, c = 0.3f;
    EXPECT_EQ(score, a * b + (a * c) * c);
    EXPECT_NEAR(score, 0.552f, 1e-6f);
    EXPECT_EQ(s, 1);
}

struct SearchCase {
    const char *name;
    const char *kw;
    std::vector<Frame> log;
    float score;
    int32_t start;
};

TEST_F(Kws, SearchResults)
{
    // A keyword without syllables scores 1.0 with start -1 even over an empty log, while a keyword
    // with syllables scores 0 and -1 over an empty log.
    const SearchCase cases[] = {
        {"no syllables, empty log", "", {}, 1.0f, -1},
        {"no syllables", "", std::vector<Frame>(24, silent()), 1.0f, -1},
        {"empty log", "ni3", {}, 0.0f, -1},
        // Beam filled by idle-born paths at the floor: no complete path survives.
        {"absent keyword in silence", "ni3 hao3", std::vector<Frame>(24, silent()), 0.0f, -1},
        // Complete paths of one start add up, unclamped.
        {"sum of paths exceeds 1", "ni3 ni3",
         {frame({{"ni3", 1.0f}}), frame({{"ni3", 1.0f}}), frame({{"ni3", 1.0f}})}, 2.0f, 0},
        // Equal sums: the group opened first wins.
        {"tie goes to the earlier group", "ni3",
         {frame({{"ni3", 0.5f}, {"_", 0.5f}}), frame({{"ni3", 0.5f}, {"_", 0.5f}})}, 0.5f, 0},
    };
    for (const SearchCase &c : cases) {
        asr_kw_t kw = {};
        ASSERT_EQ(_parse_kw(c.kw, 0.5f, &kw), 0) << c.name;
        std::vector<pnyp_t> flat = flatten(c.log);
        // The -7 values show that every case writes both outputs.
        float score = -7.0f;
        int32_t s = -7;
        cal_frame_kw(flat.data(), (int32_t)c.log.size(), &kw, &score, &s);
        EXPECT_EQ(score, c.score) << c.name;
        EXPECT_EQ(s, c.start) << c.name;
    }
}

TEST_F(Kws, SimilarRowsCountInTheSearch)
{
    // ni1 and ni4 are tone variants of ni3, and hao1 is a tone variant of hao3.
    std::vector<Frame> log = {frame({{"ni1", 0.5f}, {"ni4", 0.25f}, {"_", 0.25f}}),
                              frame({{"hao1", 0.5f}, {"_", 0.5f}})};
    std::vector<pnyp_t> flat = flatten(log);
    asr_kw_t kw = {};
    float score;
    int32_t s;

    ASSERT_EQ(start({}, {}, 0), 0);
    ASSERT_EQ(_parse_kw("ni3 hao3", 0.5f, &kw), 0);
    cal_frame_kw(flat.data(), 2, &kw, &score, &s);
    // Without variants nothing matches, so only floor-scaled paths remain.
    EXPECT_LT(score, 1e-5f);

    ASSERT_EQ(start({}, {}, 1), 0);
    cal_frame_kw(flat.data(), 2, &kw, &score, &s);
    // With variants, ni1 and ni4 add up to 0.75 at frame 0, which is then multiplied by hao1 at
    // 0.5.
    EXPECT_EQ(s, 0);
    EXPECT_NEAR(score, 0.75f * 0.5f, 1e-6f);
}

struct FactorCase {
    const char *name;
    int which; // 0 stay, 1 blank, 2 advance
    kws_tok_t tok;
    Frame frame;
    float want;
};

// cal_multip, cal_blankp and cal_similarp are the stay, blank and advance factors of one token on
// one frame.
TEST_F(Kws, FrameFactors)
{
    asr_kw_t kw = {};
    ASSERT_EQ(_parse_kw("ni3 hao3", 0.5f, &kw), 0);
    // A prob whose floor product rounds differently in single and double precision.
    const float odd = 0.539760351f;
    // Shows that odd tells a float product apart from the double-precision floor.
    ASSERT_NE(odd * 1e-6f, (float)((double)odd * 1e-6));
    const FactorCase cases[] = {
        {"stay of an idle token", 0, {0, 1.0f, -1, 1}, frame({{"ni3", 0.9f}}), 0.0f},
        {"stay sums the current syllable", 0, {1, 0.5f, 0, 0},
         frame({{"ni3", 0.5f}, {"_", 0.5f}}), 0.25f},
        {"advance to the next syllable", 2, {1, 0.5f, 0, 0}, frame({{"hao3", 0.8f}}), 0.4f},
        {"a matched zero counts as the floor", 2, {0, 1.0f, -1, 1},
         frame({{"_", 1.0f}, {"ni3", 0.0f}}), 1e-6f},
        {"blank", 1, {1, 0.5f, 0, 0}, frame({{"_", 0.5f}}), 0.25f},
        {"blank at zero counts as the floor", 1, {1, 1.0f, 0, 0},
         frame({{"ni3", 1.0f}, {"_", 0.0f}}), 1e-6f},
        {"absent blank: double-precision floor", 1, {1, odd, 0, 0}, frame({{"ni3", 1.0f}}),
         (float)((double)odd * 1e-6)},
        {"absent syllable: double-precision floor", 2, {1, odd, 0, 0}, frame({{"ni3", 1.0f}}),
         (float)((double)odd * 1e-6)},
        {"absent current syllable: double-precision floor", 0, {1, odd, 0, 0},
         frame({{"hao3", 1.0f}}), (float)((double)odd * 1e-6)},
    };
    // The log as it stands at program start: every candidate index 0 at 0.0.
    const Frame zeros(AM_TOPK, pnyp_t{0, 0.0f});
    // Index 0 is "de", so every candidate matches "de" and each 0.0 counts as the floor, summed
    // AM_TOPK times in float. For "ni3 hao3" nothing matches, so the absent syllable and the
    // absent blank each give a single floor.
    asr_kw_t de = {};
    ASSERT_EQ(_parse_kw("de", 0.5f, &de), 0);
    const kws_tok_t idle = {0, 1.0f, -1, 1};
    float ten_floors = 0.0f;
    // Adds the floors in the same order as the search sums them, so the float result is identical.
    for (int i = 0; i < AM_TOPK; i++)
        ten_floors += 1e-6f;
    EXPECT_EQ(cal_similarp(&idle, zeros.data(), &de), ten_floors);
    EXPECT_EQ(cal_similarp(&idle, zeros.data(), &kw), 1e-6f);
    EXPECT_EQ(cal_blankp(&idle, zeros.data(), &kw), 1e-6f);

    for (const FactorCase &c : cases) {
        float got = c.which == 0   ? cal_multip(&c.tok, c.frame.data(), &kw)
                    : c.which == 1 ? cal_blankp(&c.tok, c.frame.data(), &kw)
                                   : cal_similarp(&c.tok, c.frame.data(), &kw);
        EXPECT_EQ(got, c.want) << c.name;
    }
}

TEST_F(Kws, SortOrderIsStrictlyGreater)
{
    // The comparison is nonzero only when the first probability is strictly greater; equal
    // probabilities give 0 in both orders, whatever the other fields hold.
    kws_tok_t a = {1, 0.5f, 0, 0}, b = {2, 0.5f, 1, 0}, c = {1, 0.25f, 0, 0};
    EXPECT_EQ(tok_sort_func(&a, &b), 0);
    EXPECT_EQ(tok_sort_func(&b, &a), 0);
    EXPECT_NE(tok_sort_func(&a, &c), 0);
    EXPECT_EQ(tok_sort_func(&c, &a), 0);
}

TEST_F(Kws, PushMovesTheLogByOneBlock)
{
    ASSERT_EQ(start({}, {}, 0), 0);
    std::vector<Frame> a(12), b(12);
    for (int32_t t = 0; t < 12; t++) {
        a[t] = Frame(AM_TOPK, pnyp_t{t, 0.1f});
        b[t] = Frame(AM_TOPK, pnyp_t{100 + t, 0.1f});
    }
    // Each push moves the log back by 12 frames and puts the new block at the end, so after two
    // pushes block a fills frames 0 to 11 and block b fills 12 to 23.
    push_pny(flatten(a).data(), 12);
    push_pny(flatten(b).data(), 12);
    for (int32_t t = 0; t < 24; t++)
        EXPECT_EQ(kws_log[t][AM_TOPK - 1].idx, t < 12 ? t : 100 + t - 12) << t;
}

// ---------------------------------------------------------------------------------------
// Per-block step

TEST_F(Kws, InactiveStepOnlyCountsFrames)
{
    // Frames are counted even before any init, and init resets the count.
    run_silent(3);
    EXPECT_EQ(kws_frame_cnt, 36);
    EXPECT_EQ(g_cb.calls, 0);
    ASSERT_EQ(start({"ni3 hao3"}, {0.5f}, 0), 0);
    EXPECT_EQ(kws_frame_cnt, 0);
}

TEST_F(Kws, UtteranceReportedOnceThenNegated)
{
    // The second keyword has no syllables and a gate of 2, so it scores 1.0 every block and never
    // marks.
    ASSERT_EQ(start({"ni3 hao3", ""}, {0.5f, 2.0f}, 0), 0);
    run_silent(10);
    ASSERT_EQ(kws_frame_cnt, 120);

    // Block k: the keyword spoken from frame 122 on lies at log frame 14.
    std::vector<Frame> block(12, silent());
    block[2] = frame({{"ni3", 0.9f}, {"_", 0.1f}});
    block[3] = frame({{"hao3", 0.9f}, {"_", 0.1f}});
    run(block);
    ASSERT_EQ(g_cb.last.size(), 2u);
    const float p = g_cb.last[0];
    EXPECT_GE(p, 0.8f);
    // Log frame 14 plus 120 earlier frames gives the mark 134.
    EXPECT_EQ(kws_last_hit[0], 134);
    EXPECT_EQ(g_cb.last[1], 1.0f); // no syllables: 1.0 every block, below its gate of 2

    // Block k+1: the same utterance at log frame 2 has the same mark: negated.
    run_silent();
    EXPECT_EQ(g_cb.last[0], -p);
    EXPECT_EQ(kws_last_hit[0], 134);

    // Block k+2: gone from the log; a score below the gate forgets the mark.
    run_silent();
    EXPECT_GE(g_cb.last[0], 0.0f);
    EXPECT_LT(g_cb.last[0], 0.5f);
    EXPECT_EQ(kws_last_hit[0], -1);
    EXPECT_EQ(kws_last_hit[1], -1);
    EXPECT_EQ(g_cb.last[1], 1.0f);
}

struct RepeatCase {
    int32_t at; // log frame of the best start in block k+1
    bool negated;
    int32_t mark_after;
};

TEST_F(Kws, RepeatWindowAroundTheMark)
{
    // With kws_frame_cnt 132 and the mark 134, an utterance at log frame at gives the mark 132 +
    // at. Marks up to 137 fall within the gap and are negated with the mark kept; 138 and 141 are
    // new detections.
    const RepeatCase cases[] = {
        {2, true, 134}, {5, true, 134}, {6, false, 138}, {0, true, 134}, {9, false, 141}};
    for (const RepeatCase &c : cases) {
        ASSERT_EQ(start({"ni3 hao3"}, {0.5f}, 0), 0);
        kws_frame_cnt = 132;
        kws_last_hit[0] = 134;
        run_with_log(with_utterance(24, c.at, 0.9f, 0.9f));
        ASSERT_EQ(g_cb.last.size(), 1u);
        EXPECT_EQ(g_cb.last[0] < 0, c.negated) << c.at << " " << g_cb.last[0];
        EXPECT_GE(fabsf(g_cb.last[0]), 0.8f) << c.at;
        EXPECT_EQ(kws_last_hit[0], c.mark_after) << c.at;
    }
}

TEST_F(Kws, ScoreEqualToGateIsADetection)
{
    std::vector<Frame> log = with_utterance(24, 14, 0.7f, 0.6f);
    std::vector<pnyp_t> flat = flatten(log);
    asr_kw_t kw = {};
    ASSERT_EQ(_parse_kw("ni3 hao3", 0.5f, &kw), 0);
    float p;
    int32_t s;
    cal_frame_kw(flat.data(), 24, &kw, &p, &s);
    ASSERT_EQ(s, 14);

    // A gate equal to the score marks, since the comparison is >=; the next float above it does
    // not.
    const std::pair<float, int32_t> cases[] = {{p, 14}, {nextafterf(p, 2.0f), -1}};
    for (auto [gate, mark] : cases) {
        ASSERT_EQ(start({"ni3 hao3"}, {gate}, 0), 0);
        run_with_log(log);
        EXPECT_EQ(g_cb.last[0], p);
        EXPECT_EQ(kws_last_hit[0], mark) << gate;
    }
}

TEST_F(Kws, RepeatOfZeroScoreIsNegativeZero)
{
    ASSERT_EQ(start({"ni3 hao3"}, {0.5f}, 0), 0);
    kws_last_hit[0] = 0; // a mark of 0: the start -1 of an empty result lies within the gap
    run_silent();
    ASSERT_EQ(g_cb.last.size(), 1u);
    // -0.0 compares equal to 0.0, so the sign bit is checked separately.
    EXPECT_EQ(g_cb.last[0], 0.0f);
    EXPECT_TRUE(signbit(g_cb.last[0]));
}

TEST_F(Kws, ResetForgetsWhatWasHeard)
{
    ASSERT_EQ(start({"ni3 hao3"}, {0.5f}, 0), 0);
    std::vector<Frame> block(12, silent());
    block[2] = frame({{"ni3", 0.9f}, {"_", 0.1f}});
    block[3] = frame({{"hao3", 0.9f}, {"_", 0.1f}});
    run(block);
    ASSERT_GE(g_cb.last[0], 0.8f);
    // With no earlier blocks, the mark is just log frame 14.
    ASSERT_EQ(kws_last_hit[0], 14);

    // clear zeroes the frame count and forgets the marks while the spotter stays started.
    decoder_kws_clear();
    EXPECT_EQ(kws_frame_cnt, 0);
    EXPECT_EQ(kws_last_hit[0], -1);
    run_silent();
    EXPECT_GE(g_cb.last[0], 0.0f);
    EXPECT_LT(g_cb.last[0], 0.5f);
    EXPECT_EQ(kws_last_hit[0], -1);
}

TEST_F(Kws, BelowGateNeverSuppressesWithSmallBlocks)
{
    // One frame per block: a score below the gate must not leave a mark that negates the
    // following blocks' results.
    asrp.valid_frames = 1;
    // The keyword without syllables scores 1.0 every block, below its gate of 2, so it never
    // leaves a mark.
    ASSERT_EQ(start({""}, {2.0f}, 0), 0);
    for (int b = 0; b < 6; b++) {
        run({silent()});
        EXPECT_EQ(g_cb.last[0], 1.0f) << b;
        EXPECT_EQ(kws_last_hit[0], -1) << b;
    }
}

TEST_F(Kws, LargeBlocksSearchOnlyTheCurrentBlock)
{
    asrp.valid_frames = 16;
    ASSERT_EQ(start({"ni3 hao3"}, {0.5f}, 0), 0);
    // At 16 frames per block the log is one block long.
    ASSERT_EQ(kws_log_len, 16);
    std::vector<Frame> block = with_utterance(16, 14, 0.9f, 0.9f);
    run(block);
    EXPECT_GE(g_cb.last[0], 0.8f);
    EXPECT_EQ(kws_last_hit[0], 14);
    // The next block replaces the whole log, so the utterance is gone.
    run(std::vector<Frame>(16, silent()));
    EXPECT_GE(g_cb.last[0], 0.0f);
    EXPECT_LT(g_cb.last[0], 0.5f);
}

TEST_F(Kws, TimingLineUnderItsBit)
{
    ASSERT_EQ(start({"ni3 hao3"}, {0.5f}, 0), 0);
    {
        tovik_test::StdoutCapture cap;
        run_silent();
        EXPECT_EQ(cap.text(), "");
    }
    // With any other bit set, nothing is printed.
    ts_asr_dbg_flag = ~ASR_DBG_KWS_TIME;
    {
        tovik_test::StdoutCapture cap;
        run_silent();
        EXPECT_EQ(cap.text(), "");
    }
    ts_asr_dbg_flag = ASR_DBG_KWS_TIME;
    tovik_test::StdoutCapture cap;
    run_silent();
    std::string out = cap.text();
    EXPECT_EQ(out.rfind("KWS use ", 0), 0u) << out;
    // The line ends in " ms\n".
    EXPECT_EQ(out.size() - out.rfind(" ms\n"), 4u) << out;
    // Printing does not change the callbacks: there is still one per block.
    EXPECT_EQ(g_cb.calls, 3);
}

TEST_F(Kws, CallbackGetsEveryKeywordInOrder)
{
    ASSERT_EQ(start({"ni3 hao3", "", "xiao3 du4"}, {0.5f, 2.0f, 0.5f}, 0), 0);
    std::vector<Frame> block(12, silent());
    block[4] = frame({{"xiao3", 0.9f}, {"_", 0.1f}});
    block[5] = frame({{"du4", 0.9f}, {"_", 0.1f}});
    run(block);
    ASSERT_EQ(g_cb.last.size(), 3u);
    EXPECT_LT(g_cb.last[0], 0.5f);
    EXPECT_EQ(g_cb.last[1], 1.0f);
    EXPECT_GE(g_cb.last[2], 0.8f);
    // Block frame 4 lies at log frame 16 after the push, so with no earlier blocks the mark is 16.
    EXPECT_EQ(kws_last_hit[2], 16);
}

// The block step works in tables sized at the start, also when a row registered between blocks
// makes it rebuild its index: no block takes heap memory.
TEST_F(Kws, NothingAllocatedPerBlock)
{
    // Counting works only with the plain allocator; elsewhere the test is skipped.
    if (!TOVIK_COUNT_ALLOCS)
        GTEST_SKIP() << "heap counting needs the plain allocator";
    ASSERT_EQ(start({"ni3 hao3", "xiao3 du4", ""}, {0.5f, 0.5f, 2.0f}, 1, nullptr, other_cb), 0);
    std::vector<Frame> spoken(12, silent());
    spoken[4] = frame({{"ni2", 0.9f}, {"_", 0.1f}});
    spoken[5] = frame({{"hao3", 0.9f}, {"_", 0.1f}});
    const std::vector<pnyp_t> blocks[] = {flatten(spoken),
                                          flatten(std::vector<Frame>(12, silent()))};
    const char *similar[] = {"ni2"};
    tovik_test::g_allocs = 0;
    tovik_test::g_counting = true;
    for (int b = 0; b < 6; b++) {
        // The registration before block 3 is the between-blocks row change that the comment above
        // names.
        if (b == 3)
            decoder_kws_reg_similar("ni3", similar, 1);
        decoder_kws_run((pnyp_t *)blocks[b % 2].data());
    }
    tovik_test::g_counting = false;
    EXPECT_EQ(tovik_test::g_allocs.load(), 0);
    // Six blocks of 12 frames.
    EXPECT_EQ(kws_frame_cnt, 72);
}

} // namespace
