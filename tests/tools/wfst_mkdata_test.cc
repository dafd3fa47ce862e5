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

std::string tool() { return tovik_test::binary_dir() + "/wfst_mkdata"; }

bool have_openfst() { return system("command -v fstcompile >/dev/null 2>&1") == 0; }

TEST(WfstMkdata, GraphFromOpenFstTextLoads)
{
    std::string dir = tovik_test::binary_dir() + "/testtmp/mkdata" + std::to_string(getpid());
    std::filesystem::create_directories(dir);
    std::string txt = tovik_test::write_file(dir + "/g.txt", "0 1 5 7 1.0\n1 2 0 3 0.25\n2 0.5\n");
    std::string src = txt;
    if (have_openfst()) {
        ASSERT_EQ(system(("fstcompile " + txt + " " + dir + "/g.fst && fstprint " + dir +
                          "/g.fst > " + dir + "/p.txt").c_str()),
                  0);
        src = dir + "/p.txt";
    }
    ASSERT_EQ(system((tool() + " sfst " + src + " " + dir + "/g.sfst " + dir +
                      "/g.sym 2>/dev/null").c_str()),
              0);
    uint8_t *image;
    uint32_t *olabels;
    int32_t il, ol;
    ASSERT_EQ(sfst_open((dir + "/g.sfst").c_str(), (dir + "/g.sym").c_str(), 1, &image, &olabels,
                        &il, &ol),
              0);
    EXPECT_EQ(sfst_get_state_cnt(image), 3);
    EXPECT_EQ(sfst_get_arc_cnt(image), 3);
    sfst_arc_t arc;
    ASSERT_EQ(sfst_get_arc(image, olabels, 1, &arc), 0);
    EXPECT_EQ(arc.nextstate, 2u);
    EXPECT_EQ(arc.ilabel, 0u);
    EXPECT_EQ(arc.olabel, 3u);
    EXPECT_EQ(arc.weight, 0.25f);
    EXPECT_EQ(sfst_get_finalcost(image, 2), 0.5f);
    sfst_close(1, image, olabels, il, ol);

    std::string words = tovik_test::write_file(dir + "/words.txt", "<eps>\nni\nhao\n");
    ASSERT_EQ(system((tool() + " dict " + words + " " + dir + "/words.bin").c_str()), 0);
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

TEST(WfstMkdata, RefusesBadInputAndUsage)
{
    std::string dir = tovik_test::temp_dir("mkdata_bad");
    std::string bad = tovik_test::write_file(dir + "/bad.txt", "0 1 4095 2\n");
    EXPECT_NE(system((tool() + " sfst " + bad + " " + dir + "/o.sfst " + dir +
                      "/o.sym 2>/dev/null").c_str()),
              0);
    EXPECT_FALSE(std::filesystem::exists(dir + "/o.sfst"));
    EXPECT_NE(system((tool() + " 2>/dev/null").c_str()), 0);
}

} // namespace
