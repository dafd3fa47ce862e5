// Large-vocabulary decoding end to end, through the engine's function API, with the demo graph
// of tools/data/lvcsr_demo: its OpenFst text made into the engine's files by wfst_mkdata, the
// same files made by way of OpenFst's binary form as the README describes, candidate frames
// made by hand, and a WAV file of tones read by the tone-driven test model.
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "asr_lib/ts_asr.h"
#include "tests/asr_lib/decoder/wfst/wfst_test_util.h"
#include "tests/support/test_support.h"
#include "tests/support/tone_engine.h"
#include "tools/tone_model.h"

namespace {

// The demo's syllables and the tones that the test model hears as them.
const std::vector<tone_model::Syllable> kTones = {
    {"ni3", 700}, {"hao3", 2000}, {"shi4", 1600}, {"jie4", 3200}};

const std::string kNiHao = "\xe4\xbd\xa0\xe5\xa5\xbd";  // 你好
const std::string kShiJie = "\xe4\xb8\x96\xe7\x95\x8c"; // 世界

using wfst_test::g_texts;
using wfst_test::on_texts;
using wfst_test::Texts;

std::string demo(const std::string &name)
{
    return tovik_test::source_dir() + "/tools/data/lvcsr_demo/" + name;
}

std::string tool(const std::string &name) { return tovik_test::binary_dir() + "/" + name; }

void sh(const std::string &cmd)
{
    ASSERT_EQ(system(cmd.c_str()), 0) << cmd;
}

// The engine's files of one graph, with the record that names them.
struct Files {
    std::string sfst, sym, phones, words;
    decoder_wfst_args_t args() const
    {
        return {sfst.c_str(), sym.c_str(), phones.c_str(), words.c_str(), 8.0f, 10.0f, 0.5f, 1};
    }
};

// The demo graph straight from its text.
Files make_direct(const std::string &dir)
{
    Files f{dir + "/graph.sfst", dir + "/graph.sym", dir + "/phones.txt", dir + "/words.txt"};
    sh(tool("wfst_mkdata") + " sfst " + demo("graph.txt") + " " + f.sfst + " " + f.sym +
       " 2>/dev/null");
    sh(tool("wfst_mkdata") + " syms " + demo("phones.syms") + " " + f.phones);
    sh(tool("wfst_mkdata") + " syms " + demo("words.syms") + " " + f.words);
    return f;
}

// The steps of the README, from a graph in OpenFst's binary form that carries its symbol
// tables (as fstcompile --keep_isymbols --keep_osymbols makes it).
Files make_from_openfst(const std::string &dir)
{
    sh("fstcompile --isymbols=" + demo("phones.syms") + " --osymbols=" + demo("words.syms") +
       " --keep_isymbols --keep_osymbols " + dir + "/graph_sym.txt " + dir + "/graph.fst");
    Files f{dir + "/fst.sfst", dir + "/fst.sym", dir + "/fstphones.txt", dir + "/fstwords.txt"};
    sh("fstprint --numeric=true " + dir + "/graph.fst > " + dir + "/printed.txt");
    sh("fstprint --save_isymbols=" + dir + "/in.syms --save_osymbols=" + dir + "/out.syms " +
       dir + "/graph.fst > /dev/null");
    sh(tool("wfst_mkdata") + " sfst " + dir + "/printed.txt " + f.sfst + " " + f.sym +
       " 2>/dev/null");
    sh(tool("wfst_mkdata") + " syms " + dir + "/in.syms " + f.phones);
    sh(tool("wfst_mkdata") + " syms " + dir + "/out.syms " + f.words);
    return f;
}

class LvcsrEngine : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = wfst_test::plain_dir("lvcsr_engine");
        ASSERT_EQ(tone_model::write_model(dir_ + "/am", 2, 192, kTones), "");
        g_texts.clear();
    }
    void TearDown() override
    {
        ts_asr_deinit();
        std::filesystem::remove_all(dir_);
    }

    void open(const std::vector<tone_model::Segment> &segs)
    {
        ASSERT_EQ(tovik_test::open_tone_engine(dir_, segs), 0);
    }

    void add(const Files &f)
    {
        decoder_wfst_args_t a = f.args();
        tovik_test::StdoutCapture out;
        ASSERT_EQ(ts_asr_decoder_cfg(DECODER_TYPE_WFST, on_texts, &a, 8), 0) << out.text();
    }

    std::string dir_;
};

int32_t vocab_index(const std::string &text)
{
    const char *const *vocab;
    int32_t cnt;
    ts_asr_get_am_vocab(&vocab, &cnt);
    int32_t i = tone_model::vocab_index(vocab, cnt, text);
    EXPECT_GE(i, 0) << text;
    return i;
}

// A block of 12 candidate frames: the given syllables, one per frame ("_" a confident blank),
// the rest blank.
std::vector<pnyp_t> block(const std::vector<std::string> &frames)
{
    std::vector<pnyp_t> f(12 * AM_TOPK, pnyp_t{0, 0.0f});
    for (size_t i = 0; i < 12; i++) {
        std::string s = i < frames.size() ? frames[i] : "_";
        f[i * AM_TOPK] = pnyp_t{vocab_index(s), 0.95f};
        f[i * AM_TOPK + 1] = pnyp_t{vocab_index(s == "_" ? "ni3" : "_"), 0.04f};
    }
    return f;
}

// Blocks of a sentence and the silences after it, with the texts that each block must give.
struct Step {
    std::vector<std::string> frames;
    Texts texts;
};

// Every row of the search reads one syllable, so a syllable held over several rows stands
// as often in the pinyin text; the words text has each word once.
std::vector<Step> sentence_steps()
{
    const std::string w = kNiHao + " " + kShiJie, p = "ni3 ni3 hao3 shi4 jie4 jie4";
    return {
        {{"ni3", "ni3", "ni3", "ni3", "_", "hao3", "hao3", "_", "shi4", "shi4"},
         {w + " ", "ni3 ni3 hao3 shi4 "}},
        {{"jie4", "jie4", "jie4", "jie4"}, {w + " ", p + " "}},
        {{}, {w + " ", p + " "}},
        {{}, {w + ",", p + ","}},
        {{}, {w + ",", p + ","}},
        {{}, {w + ".", p + "."}},
        {{"ni3", "ni3", "hao3", "hao3"}, {w + "." + kNiHao + " ", p + ".ni3 hao3 "}},
    };
}

TEST_F(LvcsrEngine, CandidateFramesThroughTheApi)
{
    open({{0, 1000}});
    add(make_direct(dir_));
    for (const Step &s : sentence_steps()) {
        SCOPED_TRACE(testing::PrintToString(s.texts));
        g_texts.clear();
        std::vector<pnyp_t> f = block(s.frames);
        tovik_test::StdoutCapture out;
        ts_asr_wfst_run(f.data());
        ASSERT_EQ(g_texts.size(), 1u);
        EXPECT_EQ(g_texts[0], s.texts);
    }
}

TEST_F(LvcsrEngine, SpeechOutsideAGrammarDoesNotSilenceIt)
{
    // A grammar of one sentence, yi1 er4 = "A B"; san1 after it leaves the search no token.
    open({{0, 1000}});
    wfst_test::GraphFiles g = wfst_test::write_graph(dir_, "grammar", "0 1 2 1\n1 2 3 2\n2\n");
    add(Files{g.sfst, g.sym,
              tovik_test::write_file(dir_ + "/gphones.txt", "<eps>\nsil\nyi1\ner4\nsan1\n"),
              tovik_test::write_file(dir_ + "/gwords.txt", "<eps>\nA\nB\n")});
    std::string said;
    for (const std::vector<std::string> &frames : std::vector<std::vector<std::string>>{
             {"yi1", "_", "er4"}, {"san1"}, {}, {}, {"yi1", "_", "er4"}}) {
        std::vector<pnyp_t> f = block(frames);
        tovik_test::StdoutCapture out;
        ts_asr_wfst_run(f.data());
        said += out.text();
    }
    // The block of san1 calls nothing; the silence after it commits the sentence before it,
    // and the sentence after it is read.
    EXPECT_EQ(g_texts, (std::vector<Texts>{{"A B ", "yi1 er4 "},
                                          {"A B ", "yi1 er4 "},
                                          {"A B,", "yi1 er4,"},
                                          {"A B,A B ", "yi1 er4,yi1 er4 "}}));
    size_t died = said.find("cur frame no decoder result\nno token survived, search restarted\n");
    EXPECT_NE(died, std::string::npos) << said;
    EXPECT_GT(said.find("### SIL to clear decoder!\n"), died);
}

TEST_F(LvcsrEngine, GraphFromOpenFstBinaryFormDecodesTheSame)
{
    // The demo graph with symbols in place of its numbers, as a user would write it.
    std::vector<std::string> phones, words;
    std::string err;
    ASSERT_TRUE(wfst_data::parse_symbol_table(tovik_test::read_file(demo("phones.syms")), &phones,
                                              &err));
    ASSERT_TRUE(wfst_data::parse_symbol_table(tovik_test::read_file(demo("words.syms")), &words,
                                              &err));
    wfst_data::Graph g;
    ASSERT_TRUE(wfst_data::parse_fst_text(tovik_test::read_file(demo("graph.txt")), &g, &err));
    std::string text;
    for (const wfst_data::Arc &a : g.arcs)
        text += std::to_string(a.src) + " " + std::to_string(a.dst) + " " + phones[a.ilabel] +
                " " + words[a.olabel] + "\n";
    for (const auto &kv : g.finals)
        text += std::to_string(kv.first) + "\n";
    tovik_test::write_file(dir_ + "/graph_sym.txt", text);

    open({{0, 1000}});
    std::vector<std::vector<Texts>> seen;
    for (const Files &f : {make_direct(dir_), make_from_openfst(dir_)}) {
        add(f);
        g_texts.clear();
        for (const Step &s : sentence_steps()) {
            std::vector<pnyp_t> frames = block(s.frames);
            tovik_test::StdoutCapture out;
            ts_asr_wfst_run(frames.data());
        }
        seen.push_back(g_texts);
    }
    ASSERT_EQ(seen[0].size(), sentence_steps().size());
    EXPECT_EQ(seen[1], seen[0]);
}

// The pinyin text with each run of one syllable written once: "ni3 ni3 hao3," gives "ni3 hao3,".
std::string collapse(const std::string &pny)
{
    std::string out, prev;
    for (size_t i = 0; i < pny.size();) {
        size_t j = std::min(pny.find_first_of(" ,.", i), pny.size());
        std::string syllable = pny.substr(i, j - i);
        char sep = j < pny.size() ? pny[j] : '\0';
        if (!out.empty() && out.back() == ' ' && syllable == prev) {
            out.pop_back();
        } else {
            out += syllable;
        }
        if (sep)
            out += sep;
        prev = syllable;
        i = j + 1;
    }
    return out;
}

TEST_F(LvcsrEngine, SpokenSentenceCommittedAtPauses)
{
    // ni3 hao3, a pause, shi4 jie4, a long pause.
    open({{0, 500}, {700, 400}, {2000, 400}, {0, 2500}, {1600, 400}, {3200, 400}, {0, 4500}});
    add(make_direct(dir_));
    {
        tovik_test::StdoutCapture out;
        ASSERT_GT(ts_asr_run(100), 8);
    }
    // The words texts in order, each as long as it stood; the pinyin text of every commit.
    std::vector<std::string> words;
    std::vector<Texts> commits;
    for (const Texts &t : g_texts) {
        if (words.empty() || words.back() != t.words)
            words.push_back(t.words);
        char last = t.words.empty() ? '\0' : t.words.back();
        Texts c{t.words, collapse(t.pny)};
        if ((last == ',' || last == '.') && (commits.empty() || !(commits.back() == c)))
            commits.push_back(c);
    }
    const std::string both = kNiHao + "," + kShiJie;
    EXPECT_EQ(words, (std::vector<std::string>{"", kNiHao + " ", kNiHao + ",", both + " ",
                                               both + ",", both + "."}));
    EXPECT_EQ(commits, (std::vector<Texts>{{kNiHao + ",", "ni3 hao3,"},
                                          {both + ",", "ni3 hao3,shi4 jie4,"},
                                          {both + ".", "ni3 hao3,shi4 jie4."}}));
}

} // namespace
