// The data maker as a program: an OpenFst text graph, compiled and printed back by OpenFst's
// own tools when they are present, becomes a graph the reader loads; a text table becomes a
// binary dictionary with the same entries.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "asr_lib/decoder/wfst/dict.h"
#include "asr_lib/decoder/wfst/sfst.h"
#include "tests/support/test_support.h"

namespace {

// The tool is looked up in the same directory as the test binaries, so it must be built there.
std::string tool() { return tovik_test::binary_dir() + "/wfst_mkdata"; }

// This is true when the shell finds fstcompile on its search path. Without it, the hand-written
// text goes straight to the tool and the test still runs.
bool have_openfst() { return system("command -v fstcompile >/dev/null 2>&1") == 0; }

TEST(WfstMkdata, GraphFromOpenFstTextLoads)
{
    // The process id keeps concurrent runs of this test from sharing one directory.
    std::string dir = tovik_test::binary_dir() + "/testtmp/mkdata" + std::to_string(getpid());
    std::filesystem::create_directories(dir);
    // This is three states: 0 to 1 reading 5 and writing 7 at cost 1.0, 1 to 2 reading 0 and
    // writing 3 at 0.25, and state 2 final at 0.5. State 0 is the first source, so it is already
    // the start and no state is renumbered.
    std::string txt = tovik_test::write_file(dir + "/g.txt", "0 1 5 7 1.0\n1 2 0 3 0.25\n2 0.5\n");
    std::string src = txt;
    // With OpenFst present, the graph is compiled and printed back, so the tool reads fstprint's
    // own layout and not only the hand-written one.
    if (have_openfst()) {
        ASSERT_EQ(system(("fstcompile " + txt + " " + dir + "/g.fst && fstprint " + dir +
                          "/g.fst > " + dir + "/p.txt").c_str()),
                  0);
        src = dir + "/p.txt";
    }
    // Standard error is dropped; only the exit status and the files written are checked.
    ASSERT_EQ(system((tool() + " sfst " + src + " " + dir + "/g.sfst " + dir +
                      "/g.sym 2>/dev/null").c_str()),
              0);
    uint8_t *image;
    uint32_t *olabels;
    int32_t il, ol;
    ASSERT_EQ(sfst_open((dir + "/g.sfst").c_str(), (dir + "/g.sym").c_str(), 1, &image, &olabels,
                        &il, &ol),
              0);
    // There are two text arcs plus the marker arc build_sfst appends for the one final state,
    // which makes 3.
    EXPECT_EQ(sfst_get_state_cnt(image), 3);
    EXPECT_EQ(sfst_get_arc_cnt(image), 3);
    sfst_arc_t arc;
    // State 0 has one arc and arcs are stored state by state, so index 1 is the second text arc.
    ASSERT_EQ(sfst_get_arc(image, olabels, 1, &arc), 0);
    EXPECT_EQ(arc.nextstate, 2u);
    EXPECT_EQ(arc.ilabel, 0u);
    EXPECT_EQ(arc.olabel, 3u);
    // 0.25 is exactly 8/32 and 0.5 is 16/32, so the 1/32-unit weight byte loses nothing and exact
    // float equality holds.
    EXPECT_EQ(arc.weight, 0.25f);
    EXPECT_EQ(sfst_get_finalcost(image, 2), 0.5f);
    sfst_close(1, image, olabels, il, ol);

    std::string words = tovik_test::write_file(dir + "/words.txt", "<eps>\nni\nhao\n");
    ASSERT_EQ(system((tool() + " dict " + words + " " + dir + "/words.bin").c_str()), 0);
    // The text table opened directly is the reference that the binary file must match, count and
    // entry by entry.
    dict_t t{}, b{};
    ASSERT_EQ(dict_open(words.c_str(), &t), 0);
    tovik_test::StdoutCapture quiet;
    ASSERT_EQ(dict_open((dir + "/words.bin").c_str(), &b), 0);
    ASSERT_EQ(b.word_cnt, t.word_cnt);
    for (int32_t i = 0; i < (int32_t)t.word_cnt; i++)
        EXPECT_STREQ(dict_get(&b, i), dict_get(&t, i));
    dict_close(&t);
    dict_close(&b);
    std::filesystem::remove_all(dir);
}

// Runs the tool; its standard error goes to *err.
int run_tool(const std::string &dir, const std::string &args, std::string *err)
{
    // The error text passes through a file in dir, so each call replaces the previous call's text.
    std::string err_path = dir + "/stderr.txt";
    // rc is the raw status from system(); callers only compare it with zero.
    int rc = system((tool() + " " + args + " 2>" + err_path).c_str());
    *err = tovik_test::read_file(err_path);
    return rc;
}

TEST(WfstMkdata, RefusesWhatItCannotReadExactly)
{
    // This must match parse_fst_text's arc_form exactly, since arc errors end with it.
    const std::string arc_form = "; an arc line is: source next input-label output-label [weight]";
    struct Case {
        const char *text;
        std::string says;
    };
    // 268435456 is 2^28, one past kMaxState; 4095 is kFinalLabel, which the final marker arcs use;
    // "0\n" is only a final line, so it has no arcs. Cases without the suffix check only a prefix.
    const Case cases[] = {
        {"0 1 5x 2\n", "line 1: input label \"5x\" is not a label" + arc_form},
        {"0 1 5 2\n0 1 5 2.5\n", "line 2: output label \"2.5\" is not a label" + arc_form},
        {"0 1 -5 2\n", "line 1: input label \"-5\" is not a label"},
        {"0 1 5\n", "line 1: 3 fields" + arc_form + ", a final line: state [weight]"},
        {"0 1 5 2 0.5 7\n", "line 1: 6 fields"},
        {"0 268435456 5 2\n", "line 1: next state \"268435456\" is not a state number"},
        {"0 1 5 2 1.5x\n", "line 1: weight \"1.5x\" is not a number"},
        {"0 1 5 2\n\n1 0.5q\n", "line 3: final weight \"0.5q\" is not a number"},
        {"0 1 5 2 -1\n", "line 1: weight -1 cannot be stored (0 to 7.96875 only)"},
        {"0 1 5 2\n1 nan\n", "line 2: weight nan cannot be stored"},
        {"0 1 4095 2\n", "line 1: input label 4095 above 4094"},
        {"0\n", "no arcs: the graph reads nothing"},
        {"", "no arcs: the graph reads nothing"},
    };
    std::string dir = tovik_test::temp_dir("mkdata_bad");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        std::string in = tovik_test::write_file(dir + "/bad.txt", c.text);
        std::string err;
        // A refused input must fail and leave no output graph behind.
        EXPECT_NE(run_tool(dir, "sfst " + in + " " + dir + "/o.sfst " + dir + "/o.sym", &err), 0);
        // A position of 0 requires the message to open standard error, after the input path and ":
        // ".
        EXPECT_EQ(err.find(in + ": " + c.says), 0u) << err;
        EXPECT_FALSE(std::filesystem::exists(dir + "/o.sfst"));
    }
    std::string err;
    // With no arguments, the tool must fail and print a usage line.
    EXPECT_NE(run_tool(dir, "", &err), 0);
    EXPECT_NE(err.find("usage:"), std::string::npos);
}

TEST(WfstMkdata, WarnsOfSelfLoops)
{
    std::string dir = tovik_test::temp_dir("mkdata_loop");
    std::string in = tovik_test::write_file(dir + "/g.txt", "0 1 5 1\n1 1 6 0\n1\n");
    std::string err;
    ASSERT_EQ(run_tool(dir, "sfst " + in + " " + dir + "/o.sfst " + dir + "/o.sym", &err), 0);
    EXPECT_NE(err.find(in + ": warning: state 1: self-loop on line 2 is never followed by the "
                            "search\n"),
              std::string::npos)
        << err;
}

TEST(WfstMkdata, SymbolTableBecomesTextTable)
{
    std::string dir = tovik_test::temp_dir("mkdata_syms");
    std::string err;
    // Ids in any order; a skipped id becomes an empty entry.
    std::string syms = tovik_test::write_file(
        dir + "/w.syms", "<eps>\t0\n\xe4\xbd\xa0\xe5\xa5\xbd 3\nsil\t1\n");
    // The output has one line per id from 0 to 3. Id 2 is absent, so the third line is empty.
    ASSERT_EQ(run_tool(dir, "syms " + syms + " " + dir + "/w.txt", &err), 0) << err;
    EXPECT_EQ(tovik_test::read_file(dir + "/w.txt"), "<eps>\nsil\n\n\xe4\xbd\xa0\xe5\xa5\xbd\n");

    struct Case {
        const char *text, *says;
    };
    // The bad tables have a line with three fields, an id that is not a number, 16777216 (one past
    // kMaxSymbolId), and id 1 given twice.
    for (const Case &c : {Case{"a 0\nb 1 2\n", "line 2: 3 fields; a line is: symbol id"},
                          Case{"a x\n", "line 1: id \"x\" is not a number up to 16777215"},
                          Case{"a 16777216\n", "line 1: id \"16777216\" is not a number"},
                          Case{"a 1\nb 1\n", "line 2: id 1 given twice"}}) {
        SCOPED_TRACE(c.text);
        std::string in = tovik_test::write_file(dir + "/bad.syms", c.text);
        EXPECT_NE(run_tool(dir, "syms " + in + " " + dir + "/o.txt", &err), 0);
        EXPECT_EQ(err.find(in + ": " + c.says), 0u) << err;
    }
}

} // namespace
