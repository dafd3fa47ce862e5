// Keyword scores over a long random log: the per-block step and the search of one keyword must
// give, bit for bit, what the straightforward search gives. That search is kept here as it
// stood before the step was made fast (one keyword at a time, every similar test through
// is_same_pny, a stable insertion sort of all items), so a faster search cannot change a
// score, a start or a repeat decision.
#include <math.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "asr_lib/am/am_vocab.h"
#include "asr_lib/asr_param.h"
#include "asr_lib/decoder/decoder.h"
#include "asr_lib/decoder/decoder_kws.h"
#include "tests/support/test_support.h"

namespace {

// --- The reference search ---------------------------------------------------------------

namespace reference {

// Stands in for a candidate probability of exactly 0 in cand_p, so a matched candidate always adds
// something to a path.
constexpr float kFloorF = 1e-6f;
// Factor for a syllable or blank missing from the frame: floor_score multiplies in double and
// rounds once to float, which can give a different float than a float product would.
constexpr double kFloorD = 1e-6;
// The beam plus the idle token appended after every frame.
constexpr int32_t kMaxCarried = KWS_BEAM + 1;
// A carried token yields at most three items (stay, blank, advance), so three per carried token
// bounds the items of one frame.
constexpr int32_t kMaxItems = 3 * kMaxCarried;
// The idle token has position 0, probability 1, no start and the drop flag set; it is appended
// after every frame so a keyword can begin at any frame.
constexpr kws_tok_t kIdle = {0, 1.0f, -1, 1};

inline float cand_p(const pnyp_t &c) { return c.p == 0.0f ? kFloorF : c.p; }

inline float floor_score(float prob) { return (float)((double)prob * kFloorD); }

// Adds every top-K candidate that is_same_pny accepts for syllable x, repeats included, so tone
// variants and similar rows sum into one factor. The return value tells whether any candidate
// matched, which decides between this sum and the floor.
inline bool match_sum(int32_t x, const pnyp_t *frame, float *sum)
{
    bool found = false;
    float s = 0.0f;
    for (int32_t c = 0; c < AM_TOPK; c++) {
        if (is_same_pny(x, frame[c].idx)) {
            s += cand_p(frame[c]);
            found = true;
        }
    }
    *sum = s;
    return found;
}

// Holds the factors of one frame, looked up lazily and shared by all tokens of that frame. have[j]
// and have_blank stay 0 until first looked up, then hold 1 for present and -1 for absent; the
// zero-initialisation at each frame is what makes them start unknown.
struct FrameFactors {
    const pnyp_t *frame;
    const asr_kw_t *kw;
    int32_t blank;
    int8_t have[KWS_PNY_MAX];
    float sum[KWS_PNY_MAX];
    int8_t have_blank;
    float blank_p;

    // A present syllable gives prob times its summed candidates; an absent one gives the
    // double-precision floor of prob.
    float syllable(float prob, int32_t j)
    {
        if (have[j] == 0)
            have[j] = match_sum(kw->pny[j], frame, &sum[j]) ? 1 : -1;
        return have[j] > 0 ? prob * sum[j] : floor_score(prob);
    }
    // A token at position 0 has no current syllable, so its stay is 0 and the caller emits no item
    // for it.
    float stay(const kws_tok_t &t) { return t.pos < 1 ? 0.0f : syllable(t.prob, t.pos - 1); }
    float advance(const kws_tok_t &t) { return syllable(t.prob, t.pos); }
    // Unlike syllables, only the first candidate equal to the blank counts, and repeats of the
    // blank are not summed.
    float blank_score(const kws_tok_t &t)
    {
        if (have_blank == 0) {
            have_blank = -1;
            for (int32_t c = 0; c < AM_TOPK; c++) {
                if (frame[c].idx == blank) {
                    blank_p = cand_p(frame[c]);
                    have_blank = 1;
                    break;
                }
            }
        }
        return have_blank > 0 ? t.prob * blank_p : floor_score(t.prob);
    }
};

// Token passing over the frames. Each live token expands into stay, blank and advance items,
// complete tokens pass unchanged, a stable sort keeps the best KWS_BEAM, and the idle token is
// appended again. At the end, complete tokens are grouped by start frame, and the largest group
// sum gives the score and the start.
void search(const pnyp_t *log, int32_t len, const asr_kw_t *kw, float *score,
            int32_t *start)
{
    kws_tok_t carried[kMaxCarried];
    kws_tok_t items[kMaxItems];
    int32_t n_carried = 0;
    const int32_t pny_cnt = kw->pny_cnt;

    carried[n_carried++] = kIdle;

    for (int32_t t = 0; t < len; t++) {
        FrameFactors ff = {};
        ff.frame = log + (size_t)t * AM_TOPK;
        ff.kw = kw;
        ff.blank = asrp.vocab_cnt - 1;
        int32_t n = 0;

        for (int32_t i = 0; i < n_carried; i++) {
            const kws_tok_t *tok = &carried[i];
            // A complete token keeps the probability it had on reaching the last syllable and
            // takes no further factors.
            if (tok->pos >= pny_cnt) {
                items[n++] = *tok;
                continue;
            }
            // Also skips zero, underflowed and NaN probabilities.
            if (!(tok->prob > 0.0f))
                continue;
            float stay = ff.stay(*tok);
            if (stay > 0.0f)
                items[n++] = {tok->pos, stay, tok->start, 0};
            float b = ff.blank_score(*tok);
            if (b > 0.0f) {
                // The idle token's blank item carries the drop flag and is discarded by the sort;
                // the idle token appended after the frame takes its place.
                if (tok->pos == 0)
                    items[n++] = {0, tok->prob, tok->start, 1};
                else
                    items[n++] = {tok->pos, b, tok->start, 0};
            }
            // Leaving position 0 opens a path at frame t; later advances keep that start.
            float adv = ff.advance(*tok);
            if (adv > 0.0f)
                items[n++] = {tok->pos + 1, adv, tok->pos == 0 ? t : tok->start, 0};
        }

        // Stable insertion sort by descending probability that compacts in place while skipping
        // dropped items. m never exceeds i, so no unread item is overwritten. The strict > keeps
        // equal probabilities in emission order: probs 0.5, 0.25, 0.5 end as 0.5, 0.5, 0.25, with
        // the first 0.5 ahead.
        int32_t m = 0;
        for (int32_t i = 0; i < n; i++) {
            if (items[i].drop == 1)
                continue;
            kws_tok_t x = items[i];
            int32_t j = m;
            while (j > 0 && x.prob > items[j - 1].prob) {
                items[j] = items[j - 1];
                j--;
            }
            items[j] = x;
            m++;
        }

        n_carried = m < KWS_BEAM ? m : KWS_BEAM;
        int32_t complete = 0;
        for (int32_t i = 0; i < n_carried; i++) {
            carried[i] = items[i];
            if (carried[i].pos == pny_cnt)
                complete++;
        }
        // When every kept token is complete the loop stops, the remaining frames are not read, and
        // carried then holds no idle token.
        if (complete >= KWS_BEAM)
            break;
        // Appended after the cut, so carried holds at most KWS_BEAM + 1 tokens.
        carried[n_carried++] = kIdle;
    }

    int32_t g_start[kMaxCarried];
    float g_sum[kMaxCarried];
    int32_t n_groups = 0;
    // Complete tokens of one start add up in a group, and groups keep the order in which their
    // starts first appear. For a keyword with no syllables the idle token itself is complete,
    // which gives 1.0 at start -1.
    for (int32_t i = 0; i < n_carried; i++) {
        if (carried[i].pos != pny_cnt)
            continue;
        int32_t g = 0;
        while (g < n_groups && g_start[g] != carried[i].start)
            g++;
        if (g == n_groups) {
            g_start[n_groups] = carried[i].start;
            g_sum[n_groups] = carried[i].prob;
            n_groups++;
        } else {
            g_sum[g] += carried[i].prob;
        }
    }

    float best = -1.0f;
    int32_t best_start = -1;
    // Strict >, so on equal sums the group seen first wins.
    for (int32_t g = 0; g < n_groups; g++) {
        if (g_sum[g] > best) {
            best = g_sum[g];
            best_start = g_start[g];
        }
    }
    // With no complete token, for instance on an empty log with syllables, the score is 0 and the
    // start -1.
    if (n_groups == 0) {
        *score = 0.0f;
        *start = -1;
        return;
    }
    *score = best;
    *start = best_start;
}

// The per-block scores with their repeat marks, from the log as the step searched it.
struct Step {
    // For each keyword, the absolute frame of its last accepted detection, or -1 for none.
    int32_t last_hit[ASR_KW_MAX];
    // Frames of all earlier blocks; a start inside the log plus this gives an absolute mark.
    int32_t frame_cnt = 0;

    Step() { reset(); }
    void reset()
    {
        frame_cnt = 0;
        for (int32_t &m : last_hit)
            m = -1;
    }
    // Scores each keyword over the log. If the new mark lies within KWS_REPEAT_GAP after the kept
    // mark, the score is reported negated and the mark kept. Otherwise it is reported as is, and
    // the mark is set when the score reaches the gate and cleared when it does not. Example:
    // frame_cnt 120 and start 14 give mark 134.
    std::vector<float> run(const pnyp_t *log, int32_t len)
    {
        std::vector<float> scores(kws_cnt);
        for (int32_t i = 0; i < kws_cnt; i++) {
            float p;
            int32_t s;
            search(log, len, &kws_keywords[i], &p, &s);
            // A start of -1 from an empty result still yields a mark, frame_cnt - 1.
            const int32_t mark = frame_cnt + s;
            if (last_hit[i] >= 0 && mark < last_hit[i] + KWS_REPEAT_GAP) {
                // A repeated score of 0 becomes -0.0, which the long test counts through signbit.
                scores[i] = -p;
                continue;
            }
            scores[i] = p;
            last_hit[i] = (p >= kws_keywords[i].gate) ? mark : -1;
        }
        // Added once after all keywords, so every keyword in a block uses the same frame_cnt.
        frame_cnt += asrp.valid_frames;
        return scores;
    }
};

} // namespace reference

// --- The random material ---------------------------------------------------------------

// Syllables the keywords, rows and frames draw from: few enough that keywords, similar rows
// and heard candidates meet often; tone families so that tone variants matter.
const char *const kPool[] = {"ni3", "ni2", "hao3", "hao1", "hao", "xiao3", "du4", "shi",
                             "shi4", "kai1", "guan1", "deng1", "da3", "zhang1", "san1", "wo3",
                             "men2", "de", "le", "ma"};
const int32_t kPoolCnt = (int32_t)(sizeof(kPool) / sizeof(kPool[0]));

// Fails the test for a pool syllable missing from the vocabulary, but still returns the -1.
int32_t vocab_idx(const char *pny)
{
    int32_t i = pny2idx(pny);
    EXPECT_GE(i, 0) << pny;
    return i;
}

// Global because the score callback receives only the data and its length; SetUp replaces it
// before each test.
struct Recorder {
    std::vector<float> engine, want;
    reference::Step ref;
    int calls = 0;
} g_rec;

// Runs inside the step: the log is now the one it searched.
int32_t on_scores(void *data, int32_t len)
{
    // Runs from inside decoder_kws_run after the block is in kws_log, so the reference searches
    // the same log the engine has just searched.
    g_rec.calls++;
    const float *s = (const float *)data;
    g_rec.engine.assign(s, s + len);
    g_rec.want = g_rec.ref.run(&kws_log[0][0], kws_log_len);
    return 0;
}

// One random run: frames per block, keyword count, whether tone variants are added, and how many
// blocks to run.
struct LongLogCase {
    const char *name;
    int32_t valid_frames;
    int32_t keywords;
    int32_t auto_similar;
    int32_t blocks;
};

// Lets gtest print a case by its name.
void PrintTo(const LongLogCase &c, std::ostream *os) { *os << c.name; }

class KwsScores : public ::testing::TestWithParam<LongLogCase> {
protected:
    void SetUp() override
    {
        asrp.vocab_cnt = AM_PNYTONE_VOCAB_CNT;
        am_vocab = am_pnytone_vocab;
        ts_asr_dbg_flag = 0;
        g_rec = Recorder();
    }
    void TearDown() override { decoder_kws_deinit(); }

    // A fixed seed replays the same log on every run, so a reported block and keyword can be
    // reproduced.
    std::mt19937 rng_{20260601};
    int32_t pick(int32_t lo, int32_t hi)
    {
        return std::uniform_int_distribution<int32_t>(lo, hi)(rng_);
    }
    float uniform() { return std::uniform_real_distribution<float>(0.0f, 1.0f)(rng_); }

    std::string random_keyword()
    {
        // Mostly full keywords, some short ones, a few without syllables.
        int32_t n = pick(0, 9);
        // pick(0, 9) gives 0 syllables one time in ten, 1 to 3 syllables three times in ten, and
        // KWS_PNY_MAX six times in ten.
        n = n == 0 ? 0 : n < 4 ? n : KWS_PNY_MAX;
        std::string text;
        for (int32_t i = 0; i < n; i++)
            text += std::string(i ? " " : "") + kPool[pick(0, kPoolCnt - 1)];
        return text;
    }

    // A row of 0 to 10 similars for a pool syllable; now and then one that is no syllable,
    // which empties the row.
    void register_random_row()
    {
        std::vector<const char *> sim(pick(0, KWS_SIMILAR_MAX));
        for (const char *&s : sim)
            s = kPool[pick(0, kPoolCnt - 1)];
        if (!sim.empty() && pick(0, 9) == 0)
            sim[pick(0, (int32_t)sim.size() - 1)] = "xx";
        // The result is not checked: refused rows are part of the material, and the engine and the
        // reference read the same table.
        decoder_kws_reg_similar(kPool[pick(0, kPoolCnt - 1)], sim.data(), (int32_t)sim.size());
    }

    // Candidates as the acoustic stage never quite makes them: pool syllables, the blank,
    // other syllables, indices outside the vocabulary, repeats within a frame; probabilities of
    // exactly 0, ordinary ones, tiny ones that underflow a path, and sums above 1.
    pnyp_t random_candidate(int32_t blank)
    {
        int32_t r = pick(0, 99);
        // 55% pool syllables, 25% blank, 15% any index up to the blank, 2% negative indices, 3%
        // indices beyond the blank.
        int32_t idx = r < 55   ? vocab_idx(kPool[pick(0, kPoolCnt - 1)])
                      : r < 80 ? blank
                      : r < 95 ? pick(0, blank)
                      : r < 97 ? -1 - pick(0, 5)
                               : blank + 1 + pick(0, 5);
        r = pick(0, 99);
        // 15% exactly 0, 70% uniform in [0, 1), 7% at most about 1e-30, 8% in [1, 3).
        float p = r < 15   ? 0.0f
                  : r < 85 ? uniform()
                  : r < 92 ? uniform() * 1e-30f
                           : 1.0f + 2.0f * uniform();
        return pnyp_t{idx, p};
    }
};

TEST_P(KwsScores, StepMatchesTheReferenceOnALongRandomLog)
{
    const LongLogCase &c = GetParam();
    asrp.valid_frames = c.valid_frames;
    const int32_t blank = asrp.vocab_cnt - 1;

    std::vector<std::string> texts(c.keywords);
    std::vector<const char *> kws(c.keywords);
    std::vector<float> gates(c.keywords);
    for (int32_t i = 0; i < c.keywords; i++) {
        texts[i] = random_keyword();
        kws[i] = texts[i].c_str();
        // One keyword in four gets a gate near 0, so almost every nonzero score sets a mark and
        // repeats occur; the rest get gates below 0.5.
        gates[i] = pick(0, 3) == 0 ? 1e-12f : uniform() * 0.5f;
    }
    decoder_kws_args_t args = {kws.data(), gates.data(), c.keywords, c.auto_similar};
    {
        tovik_test::StdoutCapture quiet;
        // Init prints its keyword list; the capture keeps it out of the test output.
        ASSERT_EQ(decoder_kws_init(on_scores, &args, 4), 0);
    }
    // About two rows per pool syllable are registered before the first block.
    for (int32_t r = 0; r < 2 * kPoolCnt; r++)
        register_random_row();

    std::vector<pnyp_t> block((size_t)c.valid_frames * AM_TOPK);
    int64_t differing = 0, positive = 0, negated = 0;
    for (int32_t b = 0; b < c.blocks; b++) {
        for (pnyp_t &cand : block)
            cand = random_candidate(blank);
        // Between blocks, as a caller may: change a row, or reset the spotter.
        if (pick(0, 15) == 0)
            register_random_row();
        // About one block in 41 resets the engine and the reference together, so both counters and
        // marks restart at the same point.
        if (pick(0, 40) == 0) {
            decoder_kws_clear();
            g_rec.ref.reset();
        }
        decoder_kws_run(block.data());
        // Exactly one callback per block, so engine and want belong to this block.
        ASSERT_EQ(g_rec.calls, b + 1);
        ASSERT_EQ(g_rec.engine.size(), g_rec.want.size());
        for (size_t i = 0; i < g_rec.want.size(); i++) {
            // Compares bit patterns, so -0.0 against 0.0 and differently rounded floats both
            // count. Only the first five differences are reported, but all of them are counted.
            uint32_t got_bits, want_bits;
            memcpy(&got_bits, &g_rec.engine[i], 4);
            memcpy(&want_bits, &g_rec.want[i], 4);
            if (got_bits != want_bits && differing++ < 5)
                ADD_FAILURE() << "block " << b << " keyword " << i << " '" << texts[i]
                              << "': " << g_rec.engine[i] << " want " << g_rec.want[i];
            positive += g_rec.want[i] >= gates[i];
            // A -0.0 from a repeated zero counts as negated too.
            negated += signbit(g_rec.want[i]) != 0;
        }
        // Marks are compared as well, since they decide the negations of later blocks.
        for (int32_t i = 0; i < c.keywords; i++)
            ASSERT_EQ(kws_last_hit[i], g_rec.ref.last_hit[i]) << "block " << b;
    }
    EXPECT_EQ(differing, 0);
    // The material reaches both sides of the gate and the repeat test.
    EXPECT_GT(positive, 0);
    EXPECT_GT(negated, 0);
}

const LongLogCase kCases[] = {
    {"default_geometry", 12, ASR_KW_MAX, 1, 400},
    {"no_tone_variants", 12, ASR_KW_MAX, 0, 200},
    {"short_blocks", 5, 40, 1, 400},
    {"single_frames", 1, 30, 1, 600},
    {"log_of_one_block", 16, 60, 1, 200},
};

INSTANTIATE_TEST_SUITE_P(LongLog, KwsScores, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<LongLogCase> &i) {
                             return std::string(i.param.name);
                         });

// The search of one keyword alone, on the same kind of log and table.
TEST_F(KwsScores, OneKeywordSearchMatchesTheReference)
{
    // No keywords, but auto_similar 1 builds the tone-variant table that the random rows then
    // change.
    asrp.valid_frames = 12;
    const int32_t blank = asrp.vocab_cnt - 1;
    decoder_kws_args_t args = {nullptr, nullptr, 0, 1};
    {
        tovik_test::StdoutCapture quiet;
        ASSERT_EQ(decoder_kws_init(on_scores, &args, 4), 0);
    }
    for (int32_t r = 0; r < 2 * kPoolCnt; r++)
        register_random_row();
    std::vector<pnyp_t> log(KWS_LOG_MAX * AM_TOPK);
    for (int32_t round = 0; round < 500; round++) {
        std::string text = random_keyword();
        asr_kw_t kw = {};
        ASSERT_EQ(_parse_kw(text.c_str(), 0.5f, &kw), 0);
        for (pnyp_t &cand : log)
            cand = random_candidate(blank);
        // From 0, the empty log, up to the full KWS_LOG_MAX frames.
        const int32_t len = pick(0, KWS_LOG_MAX);
        float got, want;
        int32_t got_start, want_start;
        cal_frame_kw(log.data(), len, &kw, &got, &got_start);
        reference::search(log.data(), len, &kw, &want, &want_start);
        // memcmp compares bits, so a -0.0 or NaN mismatch is caught where == would not catch it.
        ASSERT_EQ(memcmp(&got, &want, 4), 0) << text << " over " << len << ": " << got
                                              << " want " << want;
        ASSERT_EQ(got_start, want_start) << text << " over " << len;
    }
}

} // namespace
