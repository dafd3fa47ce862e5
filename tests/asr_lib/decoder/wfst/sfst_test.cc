/*
 * Tests the compact graph format end to end. The wfst_data maker turns OpenFst text into a graph
 * image and an output-label table, and sfst_open loads that pair by plain read or by mmap so the
 * lookup, iteration and print functions can walk it. Hand-built images from raw_sfst and
 * single-field corruptions from with_u32 cover layouts the maker would never write. Every file
 * pair goes through put_files into a temporary directory, and the two parameterised suites run
 * each case once in each load mode.
 */
#include "asr_lib/decoder/wfst/sfst.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/test_support.h"
#include "tools/wfst_data.h"
#include "tests/asr_lib/decoder/wfst/wfst_test_util.h"

namespace {

using tovik_test::StdoutCapture;

// Builds a binary string from small integers; each value is cut to one char, so the header fields
// and 6-byte arcs can be written out literally.
std::string bytes(std::initializer_list<int> b)
{
    std::string s;
    for (int v : b)
        s.push_back((char)v);
    return s;
}

// The two-state graph: 0 -(5:7/1.0)-> 1, state 1 final with 0.5.
const std::string kTwoStateSfst =
    bytes({'S', 'F', 'S', 'T', 2, 0, 0, 0, 2, 0, 0, 0, 24, 0, 0, 0, 32, 0, 0, 0, 1, 0, 0, 0,
           32, 0, 0, 0, 38, 0, 0, 0,
           0x01, 0x00, 0x00, 0x50, 0x00, 0x20,
           0x01, 0x00, 0x00, 0xF0, 0xFF, 0x10});
const std::string kTwoStateSym = bytes({7, 0, 0, 0, 0, 0, 0, 0});

// One arc of a hand-built image; w is the stored weight byte, which put_arc packs together with
// next and ilabel into 6 bytes.
struct RawArc {
    uint32_t next, ilabel;
    uint8_t w;
};

// A graph file laid out like the maker's, from explicit arcs per state; lets the tests place
// markers and labels that the maker would refuse.
std::string raw_sfst(const std::vector<std::vector<RawArc>> &states)
{
    // The header is the magic, then five little-endian words: state count, arc count, state table
    // offset (always 24), arc table offset and version 1. Each state then has a 4-byte table
    // entry, so arcs start at 24 + 4n; for three one-arc states that gives arc_oft 36 and entries
    // 36, 42, 48.
    std::string head = "SFST", tbl, arcs;
    uint32_t n = (uint32_t)states.size(), arc_cnt = 0, arc_oft = 24 + 4 * n;
    for (const auto &st : states) {
        // A state's entry is the byte offset of its first arc, taken before its arcs are counted;
        // an empty state gets the same offset as the next one.
        wfst_data::put32(tbl, arc_oft + 6 * arc_cnt);
        for (const RawArc &a : st) {
            wfst_data::put_arc(arcs, a.next, a.ilabel, a.w);
            arc_cnt++;
        }
    }
    wfst_data::put32(head, n);
    wfst_data::put32(head, arc_cnt);
    wfst_data::put32(head, 24);
    wfst_data::put32(head, arc_oft);
    wfst_data::put32(head, 1);
    return head + tbl + arcs;
}

// One 4-byte output label per arc, numbered from 100 so that they never match an arc field by
// chance.
std::string labels(uint32_t n)
{
    std::string s;
    for (uint32_t i = 0; i < n; i++)
        wfst_data::put32(s, i + 100);
    return s;
}

// The names are fixed, so each call overwrites the previous pair in dir; the refusal loop relies
// on this to reuse one directory.
wfst_test::GraphFiles put_files(const std::string &dir, const std::string &sfst,
                                const std::string &sym)
{
    wfst_test::GraphFiles f{dir + "/g.sfst", dir + "/g.sym"};
    tovik_test::write_file(f.sfst, sfst);
    tovik_test::write_file(f.sym, sym);
    return f;
}

// The maker's output must match the literal tables exactly, so any change to the layout or packing
// fails here first.
TEST(SfstMaker, WritesTheTwoStateGraphByteForByte)
{
    std::string sfst, sym;
    wfst_data::Graph g;
    std::string err;
    int clamped;
    ASSERT_TRUE(wfst_data::parse_fst_text("0 1 5 7 1.0\n1 0.5\n", &g, &err));
    ASSERT_TRUE(wfst_data::build_sfst(g, &sfst, &sym, &err, &clamped));
    EXPECT_EQ(sfst, kTwoStateSfst);
    EXPECT_EQ(sym, kTwoStateSym);
}

TEST(SfstMaker, RenumbersTheStartStateToZeroAndRefusesWhatCannotBeStored)
{
    wfst_data::Graph g;
    std::string err, sfst, sym;
    int clamped = 0;
    // State 3 is the start state, so the maker swaps numbers: 3 becomes 0 and the old state 0,
    // which is final with cost 0, becomes 3.
    ASSERT_TRUE(wfst_data::parse_fst_text("3 0 2 9 0.25\n0\n", &g, &err));
    ASSERT_TRUE(wfst_data::build_sfst(g, &sfst, &sym, &err, &clamped));
    std::string dir = tovik_test::temp_dir("sfst_renum");
    wfst_test::LoadedGraph lg(put_files(dir, sfst, sym));
    ASSERT_EQ(lg.rc, 0);
    sfst_iter_t it;
    sfst_arc_t arc;
    ASSERT_EQ(sfst_iter_state_init(lg.image, 0, &it), 0);
    ASSERT_EQ(sfst_iter_state(&it, &arc), 1);
    EXPECT_EQ(arc.nextstate, 3u); // the old state 0 took the start's number
    EXPECT_EQ(sfst_get_finalcost(lg.image, 3), 0.0f);

    // A cost of 9.0 is above the largest storable weight (7.96875, as the marker test shows), so
    // it is stored clamped and counted rather than refused.
    EXPECT_TRUE(wfst_data::parse_fst_text("0 1 2 3 9.0\n", &g, &err));
    EXPECT_TRUE(wfst_data::build_sfst(g, &sfst, &sym, &err, &clamped));
    EXPECT_EQ(clamped, 1);
    // Input label 4095 is the final-state marker, so the text parser rejects it on an ordinary
    // arc.
    EXPECT_FALSE(wfst_data::parse_fst_text("0 1 4095 3\n", &g, &err));
    EXPECT_FALSE(wfst_data::parse_fst_text("0 1 2 3 -1\n", &g, &err));
    // A graph made in code is checked when it is written.
    ASSERT_TRUE(wfst_data::parse_fst_text("0 1 2 3 1\n", &g, &err));
    // The negative weight is set after parsing, so only build_sfst can catch it.
    g.arcs[0].weight = -1.0f;
    EXPECT_FALSE(wfst_data::build_sfst(g, &sfst, &sym, &err, &clamped));
    EXPECT_FALSE(wfst_data::parse_fst_text("0 1 2\n", &g, &err));
}

struct ArcBytes {
    std::string b;
    uint32_t next, ilabel;
    float weight;
};

TEST(SfstArc, UnpacksTheSixBytes)
{
    // The cases cover the largest next state, the marker label 4095, the largest weight byte and
    // all zeros.
    const ArcBytes cases[] = {
        {bytes({0x2A, 0x01, 0x00, 0x30, 0x0C, 0x40}), 298, 195, 2.0f},
        {bytes({0x2A, 0x01, 0x00, 0xF0, 0xFF, 0x10}), 298, 4095, 0.5f},
        {bytes({0xFF, 0xFF, 0xFF, 0x0F, 0x00, 0xFF}), 268435455, 0, 7.96875f},
        {bytes({0x00, 0x00, 0x00, 0x00, 0x00, 0x00}), 0, 0, 0.0f},
    };
    for (const ArcBytes &c : cases) {
        uint32_t next, ilabel;
        float w;
        _parse_arc((const uint8_t *)c.b.data(), &next, &ilabel, &w);
        EXPECT_EQ(next, c.next);
        EXPECT_EQ(ilabel, c.ilabel);
        EXPECT_EQ(w, c.weight);
    }
}

class SfstModes : public ::testing::TestWithParam<uint32_t> {};

TEST_P(SfstModes, TwoStateGraphAnswersEveryLookup)
{
    std::string dir = tovik_test::temp_dir("sfst_two");
    wfst_test::LoadedGraph g(put_files(dir, kTwoStateSfst, kTwoStateSym), GetParam());
    ASSERT_EQ(g.rc, 0);
    // 24 header bytes, plus 2 states times 4, plus 2 arcs times 6, gives 44; the label table is 2
    // arcs times 4 bytes.
    EXPECT_EQ(g.image_len, 44);
    EXPECT_EQ(g.olabels_len, 8);
    EXPECT_EQ(sfst_get_state_cnt(g.image), 2);
    EXPECT_EQ(sfst_get_arc_cnt(g.image), 2);

    sfst_iter_t it;
    sfst_arc_t arc;
    ASSERT_EQ(sfst_iter_state_init(g.image, 0, &it), 0);
    ASSERT_EQ(sfst_iter_state(&it, &arc), 1);
    // arc.data points into the image: the first arc sits at the arc table offset, 32.
    EXPECT_EQ(arc.data, g.image + 32);
    EXPECT_EQ(arc.nextstate, 1u);
    EXPECT_EQ(arc.ilabel, 5u);
    // The iterator is not given the label table, so it reports no output label.
    EXPECT_EQ(arc.olabel, 0xFFFFFFFFu);
    EXPECT_EQ(arc.weight, 1.0f);
    EXPECT_EQ(sfst_iter_state(&it, &arc), 0);
    EXPECT_EQ(sfst_get_finalcost(g.image, 0), 1000000.0f);

    ASSERT_EQ(sfst_iter_state_init(g.image, 1, &it), 0);
    ASSERT_EQ(sfst_iter_state(&it, &arc), 1);
    EXPECT_EQ(arc.nextstate, 1u);
    // The iterator also yields the marker self-loop that makes state 1 final with cost 0.5.
    EXPECT_EQ(arc.ilabel, 4095u);
    EXPECT_EQ(sfst_iter_state(&it, &arc), 0);
    EXPECT_EQ(sfst_get_finalcost(g.image, 1), 0.5f);

    ASSERT_EQ(sfst_get_arc(g.image, g.olabels, 0, &arc), 0);
    EXPECT_EQ(arc.olabel, 7u);
    EXPECT_EQ(arc.weight, 1.0f);
    // Without a label table, sfst_get_arc still decodes the arc but leaves the label unset.
    ASSERT_EQ(sfst_get_arc(g.image, nullptr, 0, &arc), 0);
    EXPECT_EQ(arc.olabel, 0xFFFFFFFFu);
    // The index comes back from the pointer: (38 - 32) / 6 = 1.
    EXPECT_EQ(sfst_get_arc_idx(g.image, g.image + 38), 1);

    // Index 0xFFFFFFFF succeeds and yields an all-zero arc whose data is sfst_first_arc_data,
    // unlike index 2, which is refused.
    ASSERT_EQ(sfst_get_arc(g.image, g.olabels, 0xFFFFFFFFu, &arc), 0);
    EXPECT_EQ(arc.data, sfst_first_arc_data);
    EXPECT_EQ(arc.nextstate, 0u);
    EXPECT_EQ(arc.ilabel, 0u);
    EXPECT_EQ(arc.olabel, 0xFFFFFFFFu);
    EXPECT_EQ(arc.weight, 0.0f);
}

TEST_P(SfstModes, OutOfRangeLookupsReportAndRefuse)
{
    std::string dir = tovik_test::temp_dir("sfst_range");
    wfst_test::LoadedGraph g(put_files(dir, kTwoStateSfst, kTwoStateSym), GetParam());
    ASSERT_EQ(g.rc, 0);
    StdoutCapture out;
    sfst_arc_t arc{};
    EXPECT_EQ(sfst_get_arc(g.image, g.olabels, 2, &arc), -1);
    EXPECT_EQ(sfst_get_finalcost(g.image, 2), 0.0f);
    // The iterator is preset with 7 so the test can show that a failed init leaves it untouched.
    sfst_iter_t it{7, nullptr, nullptr, nullptr};
    EXPECT_EQ(sfst_iter_state_init(g.image, 2, &it), -1);
    EXPECT_EQ(it.state, 7u);
    EXPECT_EQ(sfst_print_state_arc(g.image, g.olabels, 5), -1);
    EXPECT_EQ(out.text(), "arc_idx 2 >= arc_cnt 2 invalid\n"
                          "state in 2 >= state cnt 2 invalid\n"
                          "state in 2 >= state cnt 2 invalid\n"
                          "state in 5 >= state cnt 2 invalid\n");
}

// Parameter 0 loads by read and 1 by mmap, matching LoadedGraph's is_mmap argument.
INSTANTIATE_TEST_SUITE_P(ReadAndMapped, SfstModes, ::testing::Values(0u, 1u));

TEST(Sfst, LastStateEndsAtTheArcTableNotAtTheFileEnd)
{
    // Six trailing bytes that would read as a second marker of weight 0 for state 1.
    std::string dir = tovik_test::temp_dir("sfst_tail");
    // Appending after the arc table leaves the header's arc count at 2, so state 1's range must
    // end there and not at the end of the file.
    std::string tail = bytes({0x01, 0x00, 0x00, 0xF0, 0xFF, 0x00});
    wfst_test::LoadedGraph g(put_files(dir, kTwoStateSfst + tail, kTwoStateSym));
    ASSERT_EQ(g.rc, 0);
    sfst_iter_t it;
    sfst_arc_t arc;
    ASSERT_EQ(sfst_iter_state_init(g.image, 1, &it), 0);
    int n = 0;
    while (sfst_iter_state(&it, &arc))
        n++;
    EXPECT_EQ(n, 1);
    EXPECT_EQ(sfst_get_finalcost(g.image, 1), 0.5f);
}

TEST(Sfst, OnlyALastSelfLoopWithTheMarkerLabelMakesAStateFinal)
{
    std::string dir = tovik_test::temp_dir("sfst_marker");
    // A state is final only when its last arc is a self-loop labelled 4095; that arc's weight byte
    // is the final cost, and 255 reads as 7.96875.
    std::string sfst = raw_sfst({
        {{0, 4095, 32}, {1, 5, 0}}, // marker shape, but not last
        {{0, 4095, 16}},            // last, but leads elsewhere
        {},                         // empty range
        {{3, 4095, 255}},           // final with the largest cost
    });
    wfst_test::LoadedGraph g(put_files(dir, sfst, labels(4)));
    ASSERT_EQ(g.rc, 0);
    EXPECT_EQ(sfst_get_finalcost(g.image, 0), 1000000.0f);
    EXPECT_EQ(sfst_get_finalcost(g.image, 1), 1000000.0f);
    EXPECT_EQ(sfst_get_finalcost(g.image, 2), 1000000.0f);
    EXPECT_EQ(sfst_get_finalcost(g.image, 3), 7.96875f);
    sfst_iter_t it;
    sfst_arc_t arc;
    ASSERT_EQ(sfst_iter_state_init(g.image, 2, &it), 0);
    EXPECT_EQ(sfst_iter_state(&it, &arc), 0);
}

TEST(Sfst, GraphWithoutStatesLoadsAndRefusesEveryState)
{
    std::string dir = tovik_test::temp_dir("sfst_empty");
    // The header alone places the arc table at 24. A 4-byte label table is given because an empty
    // one fails to map.
    wfst_test::LoadedGraph g(put_files(dir, raw_sfst({}), bytes({0, 0, 0, 0})));
    ASSERT_EQ(g.rc, 0);
    StdoutCapture out;
    EXPECT_EQ(sfst_get_finalcost(g.image, 0), 0.0f);
    EXPECT_EQ(out.text(), "state in 0 >= state cnt 0 invalid\n");
}

TEST(Sfst, DumpsTheStateTableAndTheArcsOfAState)
{
    std::string dir = tovik_test::temp_dir("sfst_dump");
    wfst_test::LoadedGraph g(put_files(dir, kTwoStateSfst, kTwoStateSym));
    ASSERT_EQ(g.rc, 0);
    StdoutCapture out;
    EXPECT_EQ(sfst_print_state(g.image), 0);
    EXPECT_EQ(sfst_print_state_arc(g.image, g.olabels, 0), 0);
    EXPECT_EQ(sfst_print_state_arc(g.image, g.olabels, 1), 0);
    EXPECT_EQ(out.text(),
              "Dump state-oft table\n"
              "state_cnt=2, state_oft=24; arc_cnt=2, arc_oft=32\n"
              "state  oft(uint32_t unit)\n"
              "==============================================\n"
              "     0:32    ,      1:38    , \n"
              "stat 0==============================================\n"
              "      0,      1,      5,      7,  1.000000\n"
              "\n"
              "stat 1==============================================\n"
              "\n");
}

// Overwrites one little-endian word at byte offset off in a copy, so a single header field or
// table entry can be corrupted while the rest stays valid.
std::string with_u32(std::string s, size_t off, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        s[off + i] = (char)((v >> (8 * i)) & 0xFF);
    return s;
}

struct BadGraph {
    const char *what;
    std::string sfst, sym;
    const char *message; // the start of what is printed
};

class SfstRefuses : public ::testing::TestWithParam<uint32_t> {};

TEST_P(SfstRefuses, EveryMalformedPairAndHoldsNothing)
{
    const std::string good = kTwoStateSfst;
    // Descending offsets need at least three states: moving entry 1 to 48 and entry 2 to 42 makes
    // state 2 start before state 1.
    std::string three = raw_sfst({{{1, 5, 0}}, {{2, 6, 0}}, {{2, 4095, 0}}});
    const BadGraph cases[] = {
        {"empty file", "", kTwoStateSym, GetParam() ? "mmap failed" : "too short"},
        {"shorter than its header", good.substr(0, 20), kTwoStateSym, "too short"},
        {"other magic", "SFSX" + good.substr(4), kTwoStateSym,
         "sfst head magic or version not right, SFSX != SFST, or 1 != 1\n"},
        {"version 2", with_u32(good, 20, 2), kTwoStateSym,
         "sfst head magic or version not right, SFST != SFST, or 2 != 1\n"},
        {"misaligned state table", with_u32(good, 12, 26), kTwoStateSym, "not a multiple of 4"},
        {"state table past the end", with_u32(good, 4, 1000), kTwoStateSym,
         "state table (1000 states at 24) outside"},
        {"arc table past the end", with_u32(good, 8, 3), kTwoStateSym,
         "arc table (3 arcs at 32) outside"},
        {"arc offset past the end", with_u32(good, 16, 0xFFFFFFF0u), kTwoStateSym,
         "arc table (2 arcs at 4294967280) outside"},
        {"state offset before the arcs", with_u32(good, 24, 30), kTwoStateSym,
         "state 0 offset 30 does not start"},
        {"state offset between arcs", with_u32(good, 28, 35), kTwoStateSym,
         "state 1 offset 35 does not start"},
        {"state offset past the arcs", with_u32(good, 28, 50), kTwoStateSym,
         "state 1 offset 50 does not start"},
        {"offsets descending", with_u32(with_u32(three, 28, 48), 32, 42), labels(3),
         "state 2 offset 42 does not start"},
        {"next state out of range", with_u32(good, 32, 0x50000002), kTwoStateSym,
         "arc 0 next state 2 >= state cnt 2"},
        {"label table too short", good, bytes({7, 0, 0, 0}),
         "do not hold one label for each of 2 arcs"},
        {"label table empty", good, "", "mmap failed"},
    };
    std::string dir = tovik_test::temp_dir("sfst_bad");
    for (const BadGraph &c : cases) {
        SCOPED_TRACE(c.what);
        wfst_test::GraphFiles f = put_files(dir, c.sfst, c.sym);
        // Sentinel values show that a refused open writes nothing to the caller's outputs.
        uint8_t *image = (uint8_t *)1;
        uint32_t *olabels = (uint32_t *)1;
        int32_t il = 11, ol = 12;
        StdoutCapture out;
        EXPECT_EQ(sfst_open(f.sfst.c_str(), f.sym.c_str(), GetParam(), &image, &olabels, &il,
                            &ol),
                  -1);
        // Only the start of each message is matched, since the text goes on with details of the
        // file.
        EXPECT_NE(out.text().find(c.message), std::string::npos) << out.text();
        EXPECT_EQ(image, (uint8_t *)1);
        EXPECT_EQ(il, 11);
    }
}

TEST_P(SfstRefuses, MissingFiles)
{
    std::string dir = tovik_test::temp_dir("sfst_missing");
    wfst_test::GraphFiles f = put_files(dir, kTwoStateSfst, kTwoStateSym);
    std::string none = dir + "/none";
    uint8_t *image;
    uint32_t *olabels;
    int32_t il, ol;
    StdoutCapture out;
    EXPECT_EQ(sfst_open(none.c_str(), f.sym.c_str(), GetParam(), &image, &olabels, &il, &ol), -1);
    EXPECT_EQ(sfst_open(f.sfst.c_str(), none.c_str(), GetParam(), &image, &olabels, &il, &ol),
              -1);
    // The graph file's open message depends on the mode, but the label table is always opened by
    // mmap.
    std::string graph_msg = GetParam() ? "mmap open " + none + " failed\n"
                                       : "open " + none + " failed\n";
    EXPECT_EQ(out.text(), graph_msg + "mmap open " + none + " failed\n");
}

INSTANTIATE_TEST_SUITE_P(ReadAndMapped, SfstRefuses, ::testing::Values(0u, 1u));

} // namespace
