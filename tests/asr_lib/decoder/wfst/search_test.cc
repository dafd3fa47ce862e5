#include "asr_lib/decoder/wfst/search.h"

#include <gtest/gtest.h>
#include <math.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "asr_lib/asr_param.h"
#include "asr_lib/decoder/wfst/search_internal.h"
#include "tests/support/alloc_count.h"
#include "tests/support/test_support.h"
#include "tests/asr_lib/decoder/wfst/wfst_test_util.h"

namespace {

using tovik_test::StdoutCapture;
using wfst_test::TableProducer;

// Three states, seven arcs; state 2 final with 0.5. Arc numbers follow the text order.
const char kExample[] = "0 1 5 3 0.5\n"
                        "0 2 7 8 1.0\n"
                        "0 0 5 0 0.0\n"
                        "1 2 0 0 0.25\n"
                        "1 2 7 0 0.0\n"
                        "2 1 5 0 0.25\n"
                        "2 0.5\n";

std::vector<float> row(std::map<int, float> cells, int width = 8)
{
    std::vector<float> r(width, -100.0f);
    for (auto &kv : cells)
        r[kv.first] = kv.second;
    return r;
}

const std::vector<float> kFrame0 = row({{5, -1.0f}, {7, -3.0f}});
const std::vector<float> kFrame1 = row({{5, -2.0f}, {7, -0.5f}});

std::map<uint32_t, float> survivors()
{
    std::map<uint32_t, float> m;
    for (TokMap::Entry &e : *cur_toks_)
        m[e.state] = e.tok->cost;
    return m;
}

std::vector<uint32_t> vec(const uint32_t *v, uint32_t n) { return {v, v + n}; }

// A producer of the matrix kind over rows of the given width: the search reads its rows in
// place rather than through LogLikelihood.
struct MatrixProducer {
    producer_t p{};
    int32_t rc = -1;

    MatrixProducer(const std::string &dir, const std::vector<std::vector<float>> &rows,
                   int32_t width)
    {
        std::string bytes;
        for (const std::vector<float> &r : rows)
            bytes.append((const char *)r.data(), sizeof(float) * (size_t)width);
        std::string path = tovik_test::write_file(dir + "/rows.bin", bytes);
        StdoutCapture quiet; // the reader prints each row's best label
        rc = producer_mat_init(&p, path.c_str(), width, (int32_t)rows.size());
    }
    ~MatrixProducer()
    {
        if (rc == 0)
            producer_mat_deinit(&p);
    }
};

struct RandomCase;

class Search : public ::testing::Test {
protected:
    // Decodes a random case with the given beam and compares the survivors, their costs and
    // the best path with the Viterbi under ref_beam.
    void cross_check(const RandomCase &c, float beam, double ref_beam);

    void open(const std::string &fst_text, float beam, bool with_labels = true)
    {
        dir_ = tovik_test::temp_dir("search");
        graph_.reset(new wfst_test::LoadedGraph(wfst_test::write_graph(dir_, "g", fst_text)));
        ASSERT_EQ(graph_->rc, 0);
        d_ = decoder_Init(graph_->image, with_labels ? graph_->olabels : nullptr, beam);
        ASSERT_NE(d_, nullptr);
    }
    void TearDown() override
    {
        ts_asr_dbg_flag = 0;
        wfst_tok_limit(0);
        if (d_)
            decoder_Deinit(d_);
        EXPECT_EQ(wfst_search_stats().tok_cnt, 0); // every token given back
    }

    std::string dir_;
    std::unique_ptr<wfst_test::LoadedGraph> graph_;
    decoder_t *d_ = nullptr;
};

TEST_F(Search, WorkedExampleInOneStep)
{
    open(kExample, 2.0f);
    decoder_Clear(d_);
    EXPECT_EQ(survivors(), (std::map<uint32_t, float>{{0, 0.0f}}));
    TableProducer p({kFrame0, kFrame1}, 8);
    ts_asr_dbg_flag = ASR_DBG_WFST_PATH;
    StdoutCapture out;
    EXPECT_EQ(decoder_Decoding(d_, &p.p), 0);
    EXPECT_EQ(out.text(), "    Frame CNT=2\n"
                          "    max_toks=2\n"
                          "    read arcs cnt=7; read arc cnt=16\n"
                          "    tok_max alloc 4 (0 KB)\n");
    EXPECT_EQ(survivors(), (std::map<uint32_t, float>{{2, 2.0f}}));

    EXPECT_EQ(decoder_ReachedFinal(d_), 1);
    decode_result_t r{};
    ASSERT_EQ(decoder_GetBestPath(d_, &r), 0);
    EXPECT_EQ(vec(r.arc_idx, r.arc_idx_cnt), (std::vector<uint32_t>{0, 4}));
    EXPECT_EQ(vec(r.ilabel, r.ilabel_cnt), (std::vector<uint32_t>{5, 7}));
    EXPECT_EQ(vec(r.olabel, r.olabel_cnt), (std::vector<uint32_t>{3}));

    // A restart resets the work counters, not the token peak.
    decoder_Clear(d_);
    wfst_search_stats_t s = wfst_search_stats();
    EXPECT_EQ(s.max_toks, 0);
    EXPECT_EQ(s.read_arcs_cnt, 1);
    EXPECT_EQ(s.read_arc_cnt, 3);
    EXPECT_EQ(s.tok_cnt, 1);
    EXPECT_EQ(s.tok_max, 4);
}

TEST_F(Search, WorkedExampleFrameByFrame)
{
    open(kExample, 2.0f);
    decoder_Clear(d_);
    TableProducer f0({kFrame0}, 8), f1({kFrame1}, 8);
    EXPECT_EQ(decoder_Decoding(d_, &f0.p), 0);
    EXPECT_EQ(survivors(), (std::map<uint32_t, float>{{1, 1.5f}, {2, 1.75f}}));
    EXPECT_EQ(decoder_ReachedFinal(d_), 1);
    EXPECT_EQ(decoder_Decoding(d_, &f1.p), 0);
    EXPECT_EQ(survivors(), (std::map<uint32_t, float>{{2, 2.0f}}));
    EXPECT_EQ(wfst_search_stats().max_toks, 2);
    // The survivor T3 with its history T1, T0, and T2, which the previous frame's set
    // still holds until the next frame begins.
    EXPECT_EQ(wfst_search_stats().tok_cnt, 4);
}

TEST_F(Search, DebugTimingLineAndOneShotDecode)
{
    open(kExample, 2.0f);
    TableProducer p({kFrame0, kFrame1}, 8);
    ts_asr_dbg_flag = ASR_DBG_WFST_PATH | ASR_DBG_WFST_TIME;
    StdoutCapture out;
    EXPECT_EQ(decoder_Decode(d_, &p.p), 1);
    std::string text = out.text();
    EXPECT_EQ(text.rfind("Decodeing use ", 0), 0u) << text;
    EXPECT_NE(text.find(" ms\n    Frame CNT=2, max_toks=2\n    read arcs cnt=7; read arc cnt=16\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(survivors(), (std::map<uint32_t, float>{{2, 2.0f}}));
}

TEST_F(Search, BeamOfZeroKillsTheSearchUntilARestart)
{
    open(kExample, 0.0f);
    decoder_Clear(d_);
    decode_result_t r{};
    r.arc_idx_cnt = 77;
    TableProducer p({kFrame0, kFrame1}, 8);
    {
        StdoutCapture out;
        EXPECT_EQ(decoder_Decoding(d_, &p.p), 1);
        EXPECT_EQ(decoder_Decoding(d_, &p.p), 1);
        EXPECT_EQ(out.text(), "No tokens to prune.\n"
                              "No tokens to prune.\nNo tokens to prune.\n");
    }
    EXPECT_EQ(decoder_ReachedFinal(d_), 0);
    EXPECT_EQ(decoder_GetBestPath(d_, &r), -1);
    EXPECT_EQ(r.arc_idx_cnt, 77u);

    decoder_Clear(d_);
    ASSERT_EQ(decoder_GetBestPath(d_, &r), 0);
    EXPECT_EQ(r.arc_idx_cnt, 0u);
    EXPECT_EQ(r.ilabel_cnt, 0u);
    EXPECT_EQ(decoder_Decode(d_, &p.p), 0);
}

TEST_F(Search, StepWithoutFramesChangesNothing)
{
    open(kExample, 2.0f);
    TableProducer none({}, 8);
    StdoutCapture out;
    EXPECT_EQ(decoder_Decoding(d_, &none.p), 1); // no token before the first restart
    decoder_Clear(d_);
    EXPECT_EQ(decoder_Decoding(d_, &none.p), 0);
    EXPECT_EQ(survivors(), (std::map<uint32_t, float>{{0, 0.0f}}));
    EXPECT_EQ(out.text(), "");
}

TEST_F(Search, BestPathWithoutOutputLabelTable)
{
    open(kExample, 2.0f, false);
    decoder_Clear(d_);
    TableProducer p({kFrame0, kFrame1}, 8);
    ASSERT_EQ(decoder_Decoding(d_, &p.p), 0);
    decode_result_t r{};
    ASSERT_EQ(decoder_GetBestPath(d_, &r), 0);
    EXPECT_EQ(vec(r.arc_idx, r.arc_idx_cnt), (std::vector<uint32_t>{0, 4}));
    EXPECT_EQ(vec(r.ilabel, r.ilabel_cnt), (std::vector<uint32_t>{5, 7}));
    EXPECT_EQ(r.olabel_cnt, 0u);
}

struct FinalCase {
    const char *what;
    const char *finals;
    float ll5, ll7;
    uint32_t arc; // the best path's one arc
};

TEST_F(Search, BestPathWeighsFinalCosts)
{
    // Arc 0 leads to state 1, arc 1 to state 2.
    const FinalCase cases[] = {
        {"no final state: the cheapest token", "", -1.0f, -0.5f, 1},
        {"a final state wins over a cheaper non-final one", "1 0.0\n", -1.0f, -0.5f, 0},
        {"a non-final token takes part with its cost + 1000000", "1 0.0\n", -2e6f, -1.0f, 1},
    };
    for (const FinalCase &c : cases) {
        SCOPED_TRACE(c.what);
        open(std::string("0 1 5 11\n0 2 7 12\n") + c.finals, 1e9f);
        decoder_Clear(d_);
        TableProducer p({row({{5, c.ll5}, {7, c.ll7}})}, 8);
        ASSERT_EQ(decoder_Decoding(d_, &p.p), 0);
        decode_result_t r{};
        ASSERT_EQ(decoder_GetBestPath(d_, &r), 0);
        EXPECT_EQ(vec(r.arc_idx, r.arc_idx_cnt), std::vector<uint32_t>{c.arc});
        EXPECT_EQ(vec(r.olabel, r.olabel_cnt), std::vector<uint32_t>{11 + c.arc});
        decoder_Deinit(d_);
        d_ = nullptr;
        graph_.reset();
    }
}

TEST_F(Search, EqualCostKeepsTheTokenThatArrivedFirst)
{
    open("0 1 5 11\n0 1 5 12\n1 0.0\n", 4.0f);
    decoder_Clear(d_);
    TableProducer p({row({{5, -1.0f}})}, 8);
    ASSERT_EQ(decoder_Decoding(d_, &p.p), 0);
    decode_result_t r{};
    ASSERT_EQ(decoder_GetBestPath(d_, &r), 0);
    EXPECT_EQ(vec(r.olabel, r.olabel_cnt), std::vector<uint32_t>{11});
}

TEST_F(Search, LongPathKeepsItsNewestArcs)
{
    std::string text;
    const int n = 300;
    for (int s = 0; s < n; s++)
        text += std::to_string(s) + " " + std::to_string(s + 1) + " 1 " +
                std::to_string(s + 1) + "\n";
    open(text, 4.0f);
    decoder_Clear(d_);
    TableProducer p(std::vector<std::vector<float>>(n, row({{1, -1.0f}})), 8);
    ASSERT_EQ(decoder_Decoding(d_, &p.p), 0);
    decode_result_t r{};
    ASSERT_EQ(decoder_GetBestPath(d_, &r), 0);
    ASSERT_EQ(r.arc_idx_cnt, 256u);
    ASSERT_EQ(r.ilabel_cnt, 256u);
    ASSERT_EQ(r.olabel_cnt, 256u);
    for (uint32_t i = 0; i < 256; i++) {
        EXPECT_EQ(r.arc_idx[i], n - 256 + i);
        EXPECT_EQ(r.olabel[i], n - 256 + i + 1);
    }
}

TEST_F(Search, TokensThatCannotBeAllocatedEndTheirPath)
{
    open(kExample, 2.0f);
    decoder_Clear(d_);
    TableProducer f0({kFrame0}, 8), f1({kFrame1}, 8);
    wfst_tok_limit(2); // the start token and one more
    EXPECT_EQ(decoder_Decoding(d_, &f0.p), 0);
    EXPECT_EQ(survivors(), (std::map<uint32_t, float>{{1, 1.5f}})); // the epsilon step failed
    StdoutCapture out;
    EXPECT_EQ(decoder_Decoding(d_, &f1.p), 1);
    EXPECT_EQ(out.text(), "No tokens to prune.\n");
    wfst_tok_limit(0);
    decoder_Clear(d_);
    EXPECT_EQ(decoder_Decoding(d_, &f0.p), 0);
    EXPECT_EQ(decoder_Decoding(d_, &f1.p), 0);
    EXPECT_EQ(survivors(), (std::map<uint32_t, float>{{2, 2.0f}}));
}

TEST_F(Search, LabelsBeyondTheProducersWidthAreNotFollowed)
{
    open("0 1 5 1\n0 2 9 2\n", 4.0f);
    decoder_Clear(d_);
    TableProducer p({row({{5, -1.0f}}, 8)}, 8);
    ASSERT_EQ(decoder_Decoding(d_, &p.p), 0);
    EXPECT_EQ(survivors(), (std::map<uint32_t, float>{{1, 1.0f}}));
}

TEST_F(Search, ProducerWithOnlyScoresAndFrameCount)
{
    // The search needs LogLikelihood and NumFramesReady alone; without a row width it follows
    // every label.
    open(kExample, 2.0f);
    decoder_Clear(d_);
    TableProducer p({kFrame0, kFrame1}, 8);
    p.p.IsLastFrame = nullptr;
    p.p.NumIndices = nullptr;
    ASSERT_EQ(decoder_Decoding(d_, &p.p), 0);
    EXPECT_EQ(survivors(), (std::map<uint32_t, float>{{2, 2.0f}}));
}

TEST_F(Search, PrintsArcsSymbolsAndTokens)
{
    open(kExample, 2.0f);
    decoder_Clear(d_);
    TableProducer p({kFrame0}, 8);
    ASSERT_EQ(decoder_Decoding(d_, &p.p), 0);
    std::string words = tovik_test::write_file(dir_ + "/w", "<eps>\na\nb\nc\n");
    dict_t dict{};
    ASSERT_EQ(dict_opentxt(words.c_str(), &dict), 0);
    const uint32_t labels[] = {3, 1, 9};
    StdoutCapture out;
    decoder_PrintArcs(labels, 2);
    decoder_PrintSymbols(labels, 3, &dict);
    dump_toks(d_, "test");
    EXPECT_EQ(out.text(), "====DUMP RAW Data:\n3,1,\n"
                          "====DUMP RAW Data:\n3,1,9,\n====DUMP Symbol Strings:\nc a \n"
                          "Frame 1=================Dump toks test:\n"
                          "  0: State 1, cost 1.500: 0,\n"
                          "  1: State 2, cost 1.750: 0,3,\n\n");
    dict_close(&dict);
}

// --- Cross-check against an exhaustive Viterbi over small random graphs ---------------------

struct RArc {
    uint32_t src, dst, ilabel, olabel, wbyte;
};

// A random graph of 2 to 8 states in OpenFst text form, with epsilon arcs and final costs,
// and 1 to 6 frames of log-likelihoods over labels 0 to 5. Weights are multiples of 1/32 and
// log-likelihoods multiples of 1/16, which keeps every float sum exact, so costs must agree
// exactly.
struct RandomCase {
    uint32_t n = 0;
    std::vector<RArc> arcs;
    std::map<uint32_t, uint32_t> finals;
    std::string text;
    std::vector<std::vector<float>> ll;
};

RandomCase random_case(std::mt19937 &rng, bool self_loops = false)
{
    auto pick = [&](uint32_t lo, uint32_t hi) {
        return std::uniform_int_distribution<uint32_t>(lo, hi)(rng);
    };
    RandomCase c;
    c.n = pick(2, 8);
    for (uint32_t s = 0; s < c.n; s++) {
        uint32_t k = s == 0 ? pick(1, 4) : pick(0, 4);
        for (uint32_t i = 0; i < k; i++) {
            // Self-loops, which the search never follows, only when asked for.
            uint32_t dst = self_loops && pick(0, 5) == 0 ? s : (s + pick(1, c.n - 1)) % c.n;
            RArc a{s, dst, pick(0, 9) < 3 ? 0 : pick(1, 5), pick(0, 6), pick(0, 255)};
            c.arcs.push_back(a);
            c.text += std::to_string(a.src) + " " + std::to_string(a.dst) + " " +
                      std::to_string(a.ilabel) + " " + std::to_string(a.olabel) + " " +
                      std::to_string(a.wbyte / 32.0) + "\n";
        }
        if (pick(0, 2) == 0) {
            c.finals[s] = pick(0, 255);
            c.text += std::to_string(s) + " " + std::to_string(c.finals[s] / 32.0) + "\n";
        }
    }
    c.ll.assign(pick(1, 6), std::vector<float>(6));
    for (auto &f : c.ll)
        for (float &v : f)
            v = -(float)pick(0, 96) / 16.0f;
    return c;
}

// Shortest-path costs per state after all frames, by relaxation to a fixed point (weights are
// never negative, so it ends), under the search's beam: after the restart and after each
// frame's labelled arcs, epsilon arcs are followed only to costs within the best + beam, and
// each frame ends by keeping the states below the best + beam. inf where no path survives;
// a beam of inf prunes nothing.
std::vector<double> viterbi(const RandomCase &c, double beam)
{
    const double inf = INFINITY;
    auto closure = [&](std::vector<double> &cost) {
        const double cutoff = *std::min_element(cost.begin(), cost.end()) + beam;
        for (bool changed = true; changed;) {
            changed = false;
            for (const RArc &a : c.arcs) {
                double v = cost[a.src] + a.wbyte / 32.0;
                if (a.ilabel == 0 && a.src != a.dst && v < cost[a.dst] && v <= cutoff) {
                    cost[a.dst] = v;
                    changed = true;
                }
            }
        }
    };
    std::vector<double> cost(c.n, inf);
    cost[0] = 0;
    closure(cost);
    for (const auto &frame : c.ll) {
        std::vector<double> next(c.n, inf);
        for (const RArc &a : c.arcs)
            if (a.ilabel != 0 && a.src != a.dst)
                next[a.dst] = std::min(next[a.dst], cost[a.src] + a.wbyte / 32.0 - frame[a.ilabel]);
        closure(next);
        const double limit = *std::min_element(next.begin(), next.end()) + beam;
        for (double &v : next)
            if (!(v < limit))
                v = inf;
        cost = next;
    }
    return cost;
}

// The read-out must be a real path from state 0 over every frame, costing the best.
void check_best_path(decoder_t *d, const RandomCase &c, const std::map<uint32_t, float> &want)
{
    bool any_final = false;
    double best = INFINITY;
    for (auto &kv : want)
        any_final |= c.finals.count(kv.first) > 0;
    for (auto &kv : want) {
        double fc = c.finals.count(kv.first) ? c.finals.at(kv.first) / 32.0 : 1000000.0;
        best = std::min(best, kv.second + (any_final ? fc : 0.0));
    }
    EXPECT_EQ(decoder_ReachedFinal(d), any_final ? 1 : 0);

    decode_result_t r{};
    if (want.empty()) {
        EXPECT_EQ(decoder_GetBestPath(d, &r), -1);
        return;
    }
    ASSERT_EQ(decoder_GetBestPath(d, &r), 0);
    // Arcs in file order: grouped by source state, text order within a state, every final
    // state's marker last.
    std::vector<RArc> file;
    for (uint32_t s = 0; s < c.n; s++) {
        for (const RArc &a : c.arcs)
            if (a.src == s)
                file.push_back(a);
        if (c.finals.count(s))
            file.push_back(RArc{s, s, 4095, 0, c.finals.at(s)});
    }
    uint32_t state = 0, frame = 0;
    double cost = 0;
    std::vector<uint32_t> ilabels, olabels;
    for (uint32_t i = 0; i < r.arc_idx_cnt; i++) {
        ASSERT_LT(r.arc_idx[i], file.size());
        const RArc &a = file[r.arc_idx[i]];
        ASSERT_EQ(a.src, state);
        ASSERT_NE(a.ilabel, 4095u);
        cost += a.wbyte / 32.0;
        if (a.ilabel != 0) {
            ASSERT_LT(frame, c.ll.size());
            cost -= c.ll[frame++][a.ilabel];
            ilabels.push_back(a.ilabel);
        }
        if (a.olabel != 0)
            olabels.push_back(a.olabel);
        state = a.dst;
    }
    EXPECT_EQ(frame, c.ll.size());
    if (any_final)
        cost += c.finals.count(state) ? c.finals.at(state) / 32.0 : 1000000.0;
    EXPECT_NEAR(cost, best, 1e-3);
    EXPECT_EQ(vec(r.ilabel, r.ilabel_cnt), ilabels);
    EXPECT_EQ(vec(r.olabel, r.olabel_cnt), olabels);
}

void Search::cross_check(const RandomCase &c, float beam, double ref_beam)
{
    open(c.text, beam);
    std::vector<double> want = viterbi(c, ref_beam);
    std::map<uint32_t, float> want_map;
    for (uint32_t s = 0; s < c.n; s++)
        if (want[s] != INFINITY)
            want_map[s] = (float)want[s];
    // Scores asked arc by arc, and read in place from a producer that keeps them in rows.
    TableProducer table(c.ll, 6);
    MatrixProducer matrix(dir_, c.ll, 6);
    ASSERT_EQ(matrix.rc, 0);
    for (producer_t *p : {&table.p, &matrix.p}) {
        SCOPED_TRACE(p == &table.p ? "asked" : "read in place");
        decoder_Clear(d_);
        int32_t rc = decoder_Decoding(d_, p);
        EXPECT_EQ(survivors(), want_map) << c.text;
        EXPECT_EQ(rc, want_map.empty() ? 1 : 0);
        check_best_path(d_, c, want_map);
    }
    decoder_Deinit(d_);
    d_ = nullptr;
    graph_.reset();
}

TEST_F(Search, MatchesExhaustiveViterbiOnRandomGraphs)
{
    std::mt19937 rng(20261214);
    for (int round = 0; round < 300; round++) {
        SCOPED_TRACE(round);
        cross_check(random_case(rng), 1e6f, INFINITY);
        if (HasFailure())
            break;
    }
}

// With a beam that prunes: tokens outside it, their epsilon arcs left unexpanded, must not
// change a survivor or a cost.
TEST_F(Search, MatchesBeamPrunedViterbiOnRandomGraphs)
{
    std::mt19937 rng(20261215);
    for (int round = 0; round < 600; round++) {
        SCOPED_TRACE(round);
        RandomCase c = random_case(rng);
        // Multiples of 1/32 up to 6, so that costs meet best + beam exactly now and then.
        const float beam = (float)std::uniform_int_distribution<int>(1, 192)(rng) / 32.0f;
        SCOPED_TRACE(beam);
        cross_check(c, beam, beam);
        if (HasFailure())
            break;
    }
}

// Self-loops anywhere in a state's arcs, with labels or epsilons: never followed, whether the
// search has seen the state before or not.
TEST_F(Search, SelfLoopsOnRandomGraphs)
{
    std::mt19937 rng(20261216);
    for (int round = 0; round < 200; round++) {
        SCOPED_TRACE(round);
        RandomCase c = random_case(rng, true);
        const float beam = (float)std::uniform_int_distribution<int>(1, 192)(rng) / 32.0f;
        cross_check(c, beam, beam);
        if (HasFailure())
            break;
    }
}

TEST_F(Search, EpsilonArcBehindManyLabelledArcs)
{
    // State 0 has 300 labelled arcs to state 2 before its epsilon arc to state 1, which the
    // start's closure and both frames' non-emitting passes must find.
    std::string text;
    for (int i = 0; i < 300; i++)
        text += "0 2 3 0 " + std::to_string((i % 8) / 32.0 + 1.0) + "\n";
    text += "0 1 0 7 0.5\n1 0 4 0 0.25\n2 0 4 0 0.0\n";
    open(text, 8.0f);
    decoder_Clear(d_);
    EXPECT_EQ(survivors(), (std::map<uint32_t, float>{{0, 0.0f}, {1, 0.5f}}));
    TableProducer p({row({{4, -1.0f}}), row({{4, -1.0f}})}, 8);
    ASSERT_EQ(decoder_Decoding(d_, &p.p), 0);
    // Frame 0: 1 -> 0 at 1.75, then 0 -> 1 by epsilon at 2.25; frame 1: 1 -> 0 at 3.5, then
    // 0 -> 1 at 4.0. The labelled arcs to state 2 cost some 100 and fall outside the beam.
    EXPECT_EQ(survivors(), (std::map<uint32_t, float>{{0, 3.5f}, {1, 4.0f}}));
}

// A handle on another graph in between does not confuse what the search learnt of a graph.
TEST_F(Search, HandlesOnTwoGraphsTakenInTurn)
{
    std::mt19937 rng(20261217);
    RandomCase a = random_case(rng), b = random_case(rng);
    std::string dir = tovik_test::temp_dir("search_two");
    wfst_test::LoadedGraph ga(wfst_test::write_graph(dir, "a", a.text));
    wfst_test::LoadedGraph gb(wfst_test::write_graph(dir, "b", b.text));
    ASSERT_EQ(ga.rc, 0);
    ASSERT_EQ(gb.rc, 0);
    TableProducer pa(a.ll, 6), pb(b.ll, 6);
    auto decode = [](decoder_t *d, producer_t *p) {
        decoder_Clear(d);
        decoder_Decoding(d, p);
        return survivors();
    };
    decoder_t *da = decoder_Init(ga.image, ga.olabels, 4.0f);
    ASSERT_NE(da, nullptr);
    const std::map<uint32_t, float> want_a = decode(da, &pa.p);
    decoder_t *db = decoder_Init(gb.image, gb.olabels, 4.0f);
    ASSERT_NE(db, nullptr);
    const std::map<uint32_t, float> want_b = decode(db, &pb.p);
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(decode(da, &pa.p), want_a);
        EXPECT_EQ(decode(db, &pb.p), want_b);
    }
    decoder_Deinit(da);
    decoder_Deinit(db);
}

// Once a search has grown its token pool, token sets and queue to a step's peak, the same
// steps again allocate nothing.
TEST_F(Search, SteadyStepsAllocateNothing)
{
    if (!TOVIK_COUNT_ALLOCS)
        GTEST_SKIP() << "heap counting needs the plain allocator";
    std::mt19937 rng(20261218);
    auto pick = [&](uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(rng); };
    const uint32_t states = 3000;
    std::string text;
    for (uint32_t s = 0; s < states; s++) {
        for (int k = 0; k < 4; k++)
            text += std::to_string(s) + " " + std::to_string(pick(states)) + " " +
                    std::to_string(1 + pick(30)) + " 0 " + std::to_string(pick(96) / 32.0) + "\n";
        if (s % 3 == 0)
            text += std::to_string(s) + " " + std::to_string(pick(states)) + " 0 0 " +
                    std::to_string(pick(64) / 32.0) + "\n";
        if (s % 50 == 0)
            text += std::to_string(s) + " 0.5\n";
    }
    open(text, 6.0f);
    std::vector<std::vector<float>> rows(6, std::vector<float>(32));
    for (std::vector<float> &r : rows)
        for (float &v : r)
            v = -(float)pick(64) / 8.0f;
    MatrixProducer p(dir_, rows, 32);
    ASSERT_EQ(p.rc, 0);
    for (int pass = 0; pass < 2; pass++) {
        tovik_test::g_allocs = 0;
        tovik_test::g_counting = pass == 1;
        decoder_Clear(d_);
        for (int step = 0; step < 8; step++)
            decoder_Decoding(d_, &p.p);
        tovik_test::g_counting = false;
        EXPECT_GT(wfst_search_stats().max_toks, 100) << "a search wide enough to matter";
    }
    EXPECT_EQ(tovik_test::g_allocs.load(), 0);
}

} // namespace
