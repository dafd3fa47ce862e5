// The large-vocabulary decoder driven directly, block by block, over small graphs: texts and
// commits, the syllable map, the text bound, failed starts and the decoder's lifecycle.
#include <fcntl.h>
#include <math.h>
#include <unistd.h>

#include <deque>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "asr_lib/am/am_vocab.h"
#include "asr_lib/asr_param.h"
#include "asr_lib/decoder/decoder.h"
#include "asr_lib/decoder/wfst/producer.h"
#include "tests/asr_lib/decoder/wfst/wfst_test_util.h"
#include "tests/support/alloc_count.h"
#include "tests/support/test_support.h"
#include "tools/wfst_data.h"

namespace {

using wfst_test::g_texts;
using wfst_test::on_texts;
using wfst_test::Texts;

int32_t vocab_index(const std::string &text)
{
    for (int32_t i = 0; i < AM_PNYTONE_VOCAB_CNT; i++)
        if (text == am_pnytone_vocab[i])
            return i;
    ADD_FAILURE() << "no syllable " << text;
    return 0;
}

const int32_t kBlank = AM_PNYTONE_VOCAB_CNT - 1;

// One block of the default geometry (12 frames). Every syllable gives the search one row: two
// confident frames of it, which the producer merges, then a confident blank. Up to four
// syllables; the rest of the block is blank, so nothing is held back into the next block.
std::vector<pnyp_t> block(const std::vector<std::string> &syllables = {})
{
    EXPECT_LE(syllables.size(), 4u);
    std::vector<pnyp_t> f(12 * AM_TOPK, pnyp_t{0, 0.0f});
    for (int32_t i = 0; i < 12; i++)
        f[(size_t)i * AM_TOPK] = pnyp_t{kBlank, 0.99f};
    for (size_t k = 0; k < syllables.size(); k++) {
        int32_t v = vocab_index(syllables[k]);
        f[(3 * k) * AM_TOPK] = pnyp_t{v, 0.99f};
        f[(3 * k + 1) * AM_TOPK] = pnyp_t{v, 0.99f};
    }
    return f;
}

// Phone and word tables and a graph that reads any sequence of the two words:
// ni3 hao3 = 你好, shi4 jie4 = 世界, their output labels on the first syllable's arc.
const char kPhones[] = "<eps>\nsil\nni3\nhao3\nshi4\njie4\n";
const char kWords[] = "<eps>\n\xe4\xbd\xa0\xe5\xa5\xbd\n\xe4\xb8\x96\xe7\x95\x8c\n";
const char kGraph[] = "0 1 2 1\n1 0 3 0\n0 2 4 2\n2 0 5 0\n0\n";
const std::string kNiHao = "\xe4\xbd\xa0\xe5\xa5\xbd";
const std::string kShiJie = "\xe4\xb8\x96\xe7\x95\x8c";

// A graph of one-syllable words: state 0 reads input label k + 2 and writes output label k + 1,
// then an epsilon arc returns to state 0.
std::string flower(int words)
{
    std::string g;
    for (int k = 0; k < words; k++)
        g += "0 1 " + std::to_string(k + 2) + " " + std::to_string(k + 1) + "\n";
    return g + "1 0 0 0\n0\n";
}

bool mapped(const std::string &path)
{
    std::string abs = std::filesystem::absolute(path).lexically_normal().string();
    return tovik_test::read_file("/proc/self/maps").find(abs) != std::string::npos;
}

class Adapter : public ::testing::Test {
protected:
    void SetUp() override
    {
        tovik_test::default_engine_state();
        dir_ = wfst_test::plain_dir("wfst_adapter");
        g_texts.clear();
    }
    void TearDown() override
    {
        decoder_wfst_deinit();
        std::filesystem::remove_all(dir_);
    }

    // Writes the graph and both tables under the given name; the record points into this
    // fixture's strings.
    decoder_wfst_args_t files(const std::string &graph = kGraph,
                              const std::string &phones = kPhones,
                              const std::string &words = kWords, const std::string &name = "g")
    {
        wfst_test::GraphFiles g = wfst_test::write_graph(dir_, name, graph);
        paths_.push_back(g.sfst);
        paths_.push_back(g.sym);
        paths_.push_back(tovik_test::write_file(dir_ + "/" + name + "phones.txt", phones));
        paths_.push_back(tovik_test::write_file(dir_ + "/" + name + "words.txt", words));
        size_t n = paths_.size();
        return decoder_wfst_args_t{paths_[n - 4].c_str(), paths_[n - 3].c_str(),
                                   paths_[n - 2].c_str(), paths_[n - 1].c_str(),
                                   8.0f, 10.0f, 0.5f, 1};
    }

    int32_t start(const decoder_wfst_args_t &a, asr_cb_t cb = on_texts)
    {
        tovik_test::StdoutCapture out;
        int32_t rc = decoder_wfst_init(cb, (void *)&a, 8);
        out_ = out.text();
        return rc;
    }

    int32_t run(const std::vector<pnyp_t> &frames)
    {
        tovik_test::StdoutCapture out;
        int32_t rc = decoder_wfst_run((pnyp_t *)frames.data());
        out_ = out.text();
        return rc;
    }

    std::string dir_, out_;
    std::deque<std::string> paths_; // stable c_str() for the records
};

TEST_F(Adapter, StartPrintsArgumentsCountsAndTimings)
{
    decoder_wfst_args_t a = files();
    ASSERT_EQ(start(a), 0);
    EXPECT_EQ(out_.find("decoder_wfst_init get args: " + dir_ + "/g.sfst, " + dir_ + "/g.sym, " +
                        dir_ + "/gphones.txt, " + dir_ + "/gwords.txt, 8.000, 10.000, 0.500, 1\n"),
              0u)
        << out_;
    size_t fst = out_.find("Read FST use ");
    size_t counts = out_.find("Read Fst: state cnt 3, arc cnt 5\n");
    size_t phones = out_.find("Read phones use ");
    size_t words = out_.find("Read words use ");
    EXPECT_LT(fst, counts);
    EXPECT_LT(counts, phones);
    EXPECT_LT(phones, words);
    EXPECT_NE(words, std::string::npos);
}

class AdapterModes : public Adapter, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(AdapterModes, SentenceCommittedAtSilences)
{
    decoder_wfst_args_t a = files();
    a.is_mmap = GetParam();
    ASSERT_EQ(start(a), 0);
    const std::string words = kNiHao + " " + kShiJie + " ", pny = "ni3 hao3 shi4 jie4 ";
    const std::string words_c = kNiHao + " " + kShiJie + ",", pny_c = "ni3 hao3 shi4 jie4,";
    const std::string words_p = kNiHao + " " + kShiJie + ".", pny_p = "ni3 hao3 shi4 jie4.";
    struct Step {
        std::vector<std::string> syllables;
        Texts texts;
        const char *line; // printed by the block, or ""
    };
    const Step steps[] = {
        {{"ni3", "hao3", "shi4", "jie4"}, {words, pny}, ""},
        {{}, {words, pny}, ""},                                          // first silent block
        {{}, {words_c, pny_c}, "### SIL to clear decoder!\n"},           // second: commit
        {{}, {words_c, pny_c}, ""},                                      // third: same texts
        {{}, {words_p, pny_p}, "### Long SIL to clear decoder!\n"},      // fourth: "," -> "."
        {{}, {words_p, pny_p}, ""},
        // The next sentence follows the mark directly.
        {{"shi4"}, {words_p + kShiJie + " ", pny_p + "shi4 "}, ""},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(testing::PrintToString(s.texts));
        g_texts.clear();
        EXPECT_EQ(run(block(s.syllables)), 0);
        EXPECT_EQ(out_, s.line);
        ASSERT_EQ(g_texts.size(), 1u);
        EXPECT_EQ(g_texts[0], s.texts);
    }
}

INSTANTIATE_TEST_SUITE_P(ReadAndMapped, AdapterModes, ::testing::Values(0u, 1u));

TEST_F(Adapter, CommitWhileBothTextsAreEmpty)
{
    ASSERT_EQ(start(files()), 0);
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(run(block()), 0);
    EXPECT_EQ(g_texts, std::vector<Texts>(4, Texts{"", ""}));
    // The search restarted and reads the next sentence from its start.
    EXPECT_EQ(run(block({"ni3", "hao3"})), 0);
    EXPECT_EQ(g_texts.back(), (Texts{kNiHao + " ", "ni3 hao3 "}));
}

TEST_F(Adapter, ClearLeavesOnlyTheNewSentence)
{
    ASSERT_EQ(start(files()), 0);
    run(block({"ni3", "hao3"}));
    run(block());
    run(block()); // committed
    run(block({"shi4", "jie4"}));
    EXPECT_EQ(g_texts.back(), (Texts{kNiHao + "," + kShiJie + " ", "ni3 hao3,shi4 jie4 "}));
    decoder_wfst_clear();
    run(block({"ni3", "hao3"}));
    EXPECT_EQ(g_texts.back(), (Texts{kNiHao + " ", "ni3 hao3 "}));
}

TEST_F(Adapter, SyllableToLabelMap)
{
    // Entry 1 stands for "no label": a syllable equal to it counts as absent. A text at
    // entries 5 and 9 maps to 5; a syllable the table lacks maps to 1.
    const std::string phones = "<eps>\nni3\na\nb\nc\nhao3\nd\ne\nf\nhao3\nshi4\n";
    ASSERT_EQ(start(files(kGraph, phones)), 0);
    EXPECT_EQ(lm_tbl_cnt, 11u);
    EXPECT_STREQ(lm_tbl[5], "hao3");
    EXPECT_EQ(am2lm[vocab_index("ni3")], 1);
    EXPECT_EQ(am2lm[vocab_index("hao3")], 5);
    EXPECT_EQ(am2lm[vocab_index("shi4")], 10);
    EXPECT_EQ(am2lm[vocab_index("jie4")], 1);
    EXPECT_EQ(am2lm[kBlank], 1);

    // 5000 entries fit the map.
    std::string big = "<eps>\nsil\n";
    for (int i = 2; i < LM_TBL_MAX - 1; i++)
        big += "p" + std::to_string(i) + "\n";
    big += "ni3\n";
    ASSERT_EQ(start(files(kGraph, big, kWords, "big")), 0);
    EXPECT_EQ(lm_tbl_cnt, (uint32_t)LM_TBL_MAX);
    EXPECT_EQ(am2lm[vocab_index("ni3")], LM_TBL_MAX - 1);
}

TEST_F(Adapter, LongTextsDropTheirOldestSentences)
{
    // One-syllable words of chosen sizes (syllable k reads word k); every text must stay
    // within 8191 bytes and keep receiving the newest words. "" is a silent block: a
    // sentence followed by two of them is committed with ",".
    const std::string phones = "<eps>\nsil\nni3\nshi4\njin1\nqi4\nyi1\n";
    std::string ni(3000, ' '), hao(3000, ' ');
    for (size_t i = 0; i < 3000; i += 3) {
        ni.replace(i, 3, "\xe4\xbd\xa0");  // 你
        hao.replace(i, 3, "\xe5\xa5\xbd"); // 好
    }
    const std::string a(8179, 'a'), b(5, 'b'), c(12, 'c'), d(3, 'd');
    const std::string e(2000, 'e'), f(100, 'f'), g(200, 'g');
    const std::string x(10, 'x'), y(5000, 'y'), z(9000, 'z');
    struct Case {
        const char *what;
        std::vector<std::string> words; // entries 1, 2, ... of the word table
        std::vector<std::vector<std::string>> blocks;
        Texts last;
    };
    const std::vector<std::string> _ = {};
    const Case cases[] = {
        {"the piece that does not fit drops the committed sentence; the pinyin text, which "
         "has room, keeps its own",
         {a, b, c, d},
         {{"ni3"}, _, _, {"shi4", "jin1", "qi4"}},
         {b + " " + c + " " + d + " ", "ni3,shi4 jin1 qi4 "}},
        {"as many sentences as make room, the oldest first, never inside a character; later "
         "drops find the sentences that are left",
         {ni, hao, e, f, g},
         {{"ni3"}, _, _, {"shi4"}, _, _, {"jin1"}, _, _, {"qi4", "yi1"}, _, _, {"ni3"}},
         {e + "," + f + " " + g + "," + ni + " ", "ni3,shi4,jin1,qi4 yi1,ni3 "}},
        {"a sentence that does not fit even alone skips its piece and drops nothing",
         {x, y, y, z},
         {{"ni3"}, _, _, {"shi4", "jin1", "qi4"}},
         {x + "," + y + " ", "ni3,shi4 jin1 qi4 "}},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        std::string words = "<eps>\n";
        for (const std::string &w : k.words)
            words += w + "\n";
        ASSERT_EQ(start(files(flower((int)k.words.size()), phones, words)), 0);
        g_texts.clear();
        for (const std::vector<std::string> &syllables : k.blocks)
            EXPECT_EQ(run(block(syllables)), 0);
        ASSERT_FALSE(g_texts.empty());
        EXPECT_EQ(g_texts.back(), k.last);
        for (const Texts &t : g_texts) {
            EXPECT_LE(t.words.size(), 8191u);
            EXPECT_LE(t.pny.size(), 8191u);
        }
    }
}

TEST_F(Adapter, SearchThatDiesStartsAgainAndKeepsWhatItRead)
{
    // A grammar of one sentence, yi1 er4 = "A B". A syllable after it leaves the search no
    // token (inside the sentence any syllable is read, at the background score). {} is a
    // silent block, {"clear"} a clear of the decoder.
    const std::string phones = "<eps>\nsil\nyi1\ner4\nsan1\n";
    ASSERT_EQ(start(files("0 1 2 1\n1 2 3 2\n2\n", phones, "<eps>\nA\nB\n")), 0);
    const Texts none{"-", "-"}; // the block has no callback
    struct Step {
        std::vector<std::string> syllables;
        Texts texts;
    };
    struct Case {
        const char *what;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        {"the silence after the death commits what was read before it, and speech decodes "
         "again",
         {{{"yi1", "er4"}, {"A B ", "yi1 er4 "}},
          {{"san1"}, none},
          {{}, {"A B ", "yi1 er4 "}},
          {{}, {"A B,", "yi1 er4,"}},
          {{"yi1", "er4"}, {"A B,A B ", "yi1 er4,yi1 er4 "}}}},
        {"two deaths in one sentence: each keeps what came before it",
         {{{"yi1", "er4"}, {"A B ", "yi1 er4 "}},
          {{"san1"}, none},
          {{"yi1", "er4"}, {"A B A B ", "yi1 er4 yi1 er4 "}},
          {{"san1"}, none},
          {{}, {"A B A B ", "yi1 er4 yi1 er4 "}},
          {{}, {"A B A B,", "yi1 er4 yi1 er4,"}}}},
        {"no good block since the commit: nothing is held, the dying block's own syllables "
         "included",
         {{{"yi1"}, {"A ", "yi1 "}},
          {{}, {"A ", "yi1 "}},
          {{}, {"A,", "yi1,"}},
          {{"yi1", "er4", "san1"}, none},
          {{}, {"A,", "yi1,"}}}},
        {"a clear drops what was held",
         {{{"yi1", "er4"}, {"A B ", "yi1 er4 "}},
          {{"san1"}, none},
          {{"clear"}, none},
          {{}, {"", ""}},
          {{"yi1"}, {"A ", "yi1 "}}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        decoder_wfst_clear();
        for (size_t i = 0; i < c.steps.size(); i++) {
            const Step &s = c.steps[i];
            SCOPED_TRACE(i);
            g_texts.clear();
            if (s.syllables == std::vector<std::string>{"clear"}) {
                decoder_wfst_clear();
                continue;
            }
            int32_t rc = run(block(s.syllables));
            if (s.texts == none) {
                EXPECT_EQ(rc, -1);
                EXPECT_EQ(out_, "No tokens to prune.\ncur frame no decoder result\n"
                                "no token survived, search restarted\n");
                EXPECT_TRUE(g_texts.empty());
            } else {
                EXPECT_EQ(rc, 0);
                ASSERT_EQ(g_texts.size(), 1u);
                EXPECT_EQ(g_texts[0], s.texts);
            }
        }
    }
}

TEST_F(Adapter, TextsFollowAPathThatChangesItsPast)
{
    // ni3 starts both 你好 (ni3 hao3) and 你是 (ni3 shi4): after a lone ni3 the first is
    // chosen, and the syllable after it decides. Each block's texts must be those of its own
    // path, however much of them the last block's path shared.
    const std::string nishi = "\xe4\xbd\xa0\xe6\x98\xaf";
    const std::string graph = "0 1 2 1\n1 0 3 0\n0 2 2 2\n2 0 4 0\n0\n";
    const std::string words = "<eps>\n" + kNiHao + "\n" + nishi + "\n";
    ASSERT_EQ(start(files(graph, "<eps>\nsil\nni3\nhao3\nshi4\n", words)), 0);
    const std::vector<std::vector<std::string>> blocks = {{"ni3"}, {"shi4"}, {"ni3", "hao3", "ni3"},
                                                          {"shi4"}, {"ni3"}, {"hao3"}};
    const std::vector<Texts> want = {
        {kNiHao + " ", "ni3 "},
        {nishi + " ", "ni3 shi4 "},
        {nishi + " " + kNiHao + " " + kNiHao + " ", "ni3 shi4 ni3 hao3 ni3 "},
        {nishi + " " + kNiHao + " " + nishi + " ", "ni3 shi4 ni3 hao3 ni3 shi4 "},
        {nishi + " " + kNiHao + " " + nishi + " " + kNiHao + " ", "ni3 shi4 ni3 hao3 ni3 shi4 ni3 "},
        {nishi + " " + kNiHao + " " + nishi + " " + kNiHao + " ",
         "ni3 shi4 ni3 hao3 ni3 shi4 ni3 hao3 "},
    };
    for (const std::vector<std::string> &b : blocks)
        EXPECT_EQ(run(block(b)), 0);
    EXPECT_EQ(g_texts, want);
}

TEST_F(Adapter, LabelOutsideTheWordTableHasNoPiece)
{
    // Output label 2 has no entry in a two-entry word table.
    const std::string phones = "<eps>\nsil\nni3\nshi4\n";
    ASSERT_EQ(start(files(flower(2), phones, "<eps>\nw\n")), 0);
    run(block({"ni3", "shi4", "ni3"}));
    EXPECT_EQ(g_texts.back(), (Texts{"w w ", "ni3 shi4 ni3 "}));
}

TEST_F(Adapter, FailedStartsHoldNothing)
{
    std::string many = "<eps>\nsil\n";
    for (int i = 2; i <= LM_TBL_MAX; i++)
        many += "p" + std::to_string(i) + "\n";
    // Tables in binary form are mapped: their mappings show what a failure left behind.
    decoder_wfst_args_t good = files();
    std::string phones_bin = tovik_test::write_file(
        dir_ + "/phones.bin", wfst_data::build_dict(wfst_data::parse_dict_text(kPhones)));
    std::string words_bin = tovik_test::write_file(
        dir_ + "/words.bin", wfst_data::build_dict(wfst_data::parse_dict_text(kWords)));
    good.phones_txt = phones_bin.c_str();
    good.words_txt = words_bin.c_str();
    std::string many_phones = tovik_test::write_file(dir_ + "/many.txt", many);
    std::string empty_phones = tovik_test::write_file(dir_ + "/empty.txt", "");
    std::string missing = dir_ + "/missing.txt";

    struct Case {
        const char *what;
        void (*edit)(decoder_wfst_args_t &, const Case &);
        const char *path; // the path the edit puts in
        int32_t rc;
        std::string says;
    };
    const Case cases[] = {
        {"graph missing", [](decoder_wfst_args_t &a, const Case &c) { a.sfst_name = c.path; },
         missing.c_str(), -1, "mmap open " + missing + " failed\n"},
        {"label table missing", [](decoder_wfst_args_t &a, const Case &c) { a.sym_name = c.path; },
         missing.c_str(), -1, "mmap open " + missing + " failed\n"},
        {"no graph path", [](decoder_wfst_args_t &a, const Case &) { a.sfst_name = nullptr; },
         nullptr, -1, "decoder_wfst_init: no graph path\n"},
        {"phone table missing",
         [](decoder_wfst_args_t &a, const Case &c) { a.phones_txt = c.path; }, missing.c_str(),
         -2, "load " + missing + " error!\n"},
        {"no phone table path",
         [](decoder_wfst_args_t &a, const Case &) { a.phones_txt = nullptr; }, nullptr, -2,
         "load (null) error!\n"},
        {"phone table too long",
         [](decoder_wfst_args_t &a, const Case &c) { a.phones_txt = c.path; },
         many_phones.c_str(), -2,
         "phone table " + many_phones + " has 5001 entries, more than 5000\nload " +
             many_phones + " error!\n"},
        {"word table missing", [](decoder_wfst_args_t &a, const Case &c) { a.words_txt = c.path; },
         missing.c_str(), -3, "load " + missing + " error!\n"},
        {"beam not a number", [](decoder_wfst_args_t &a, const Case &) { a.beam = NAN; }, nullptr,
         -4, "decoder_wfst_init: beam nan is not a finite number\n"},
        {"background not a number", [](decoder_wfst_args_t &a, const Case &) { a.bg_prob = NAN; },
         nullptr, -4, "decoder_wfst_init: bg_prob nan is not a finite number\n"},
        {"scale infinite", [](decoder_wfst_args_t &a, const Case &) { a.scale = -INFINITY; },
         nullptr, -4, "decoder_wfst_init: scale -inf is not a finite number\n"},
        {"empty phone table: no row to score",
         [](decoder_wfst_args_t &a, const Case &c) { a.phones_txt = c.path; },
         empty_phones.c_str(), -5, "producer_am_init failed!\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Each failure also stops a decoder that was running.
        ASSERT_EQ(start(good), 0);
        ASSERT_TRUE(mapped(good.sfst_name));
        ASSERT_TRUE(mapped(good.words_txt));
        decoder_wfst_args_t a = good;
        c.edit(a, c);
        EXPECT_EQ(start(a), c.rc);
        EXPECT_NE(out_.find(c.says), std::string::npos) << out_;
        EXPECT_FALSE(mapped(good.sfst_name));
        EXPECT_FALSE(mapped(good.phones_txt));
        EXPECT_FALSE(mapped(good.words_txt));
        EXPECT_EQ(lm_tbl_cnt, 0u);
        EXPECT_EQ(lm_tbl[2], nullptr);
        g_texts.clear();
        EXPECT_EQ(run(block({"ni3"})), 0);
        EXPECT_TRUE(g_texts.empty());
        EXPECT_EQ(out_, "");
        decoder_wfst_clear();
        decoder_wfst_deinit();
    }
    // No record at all.
    EXPECT_EQ(start(good), 0);
    tovik_test::StdoutCapture out;
    EXPECT_EQ(decoder_wfst_init(on_texts, nullptr, 8), -1);
    EXPECT_EQ(out.text(), "decoder_wfst_init: no argument record\n");
    EXPECT_FALSE(mapped(good.sfst_name));
}

TEST_F(Adapter, InfiniteBeamAndBackgroundDecode)
{
    // An infinite beam prunes nothing; an infinite background score reads only the syllables
    // that the candidates name. On a clear sentence both read what the defaults read.
    const std::vector<std::vector<pnyp_t>> blocks = {block({"ni3", "hao3"}),
                                                      block({"shi4", "jie4"}), block(), block()};
    std::vector<std::vector<Texts>> seen;
    for (int setting = 0; setting < 3; setting++) {
        decoder_wfst_args_t a = files();
        if (setting == 1)
            a.beam = INFINITY;
        if (setting == 2)
            a.bg_prob = INFINITY;
        ASSERT_EQ(start(a), 0) << out_;
        g_texts.clear();
        for (const std::vector<pnyp_t> &b : blocks)
            EXPECT_EQ(run(b), 0);
        seen.push_back(g_texts);
    }
    ASSERT_EQ(seen[0].size(), 4u);
    EXPECT_EQ(seen[0].back(), (Texts{kNiHao + " " + kShiJie + ",", "ni3 hao3 shi4 jie4,"}));
    EXPECT_EQ(seen[1], seen[0]);
    EXPECT_EQ(seen[2], seen[0]);
}

TEST_F(Adapter, StoppedDecoderDoesNothing)
{
    // Before any start, and after a stop.
    for (int round = 0; round < 2; round++) {
        tovik_test::StdoutCapture out;
        EXPECT_EQ(decoder_wfst_run(block({"ni3"}).data()), 0);
        decoder_wfst_clear();
        decoder_wfst_deinit();
        EXPECT_EQ(out.text(), "");
        EXPECT_TRUE(g_texts.empty());
        if (round == 0) {
            ASSERT_EQ(start(files()), 0);
            decoder_wfst_deinit();
        }
    }
}

TEST_F(Adapter, NewStartReplacesTheRunningDecoder)
{
    // Again with the same files, directly (as the Python module re-adds a decoder) and after a
    // stop: each time the new files are loaded and nothing is committed.
    decoder_wfst_args_t first = files();
    decoder_wfst_args_t other = files(flower(1), "<eps>\nsil\nni3\n", "<eps>\nx\n", "other");
    for (bool stop_first : {false, true}) {
        SCOPED_TRACE(stop_first);
        ASSERT_EQ(start(first), 0);
        run(block({"ni3", "hao3"}));
        run(block());
        run(block());
        EXPECT_EQ(g_texts.back().words, kNiHao + ",");
        if (stop_first)
            decoder_wfst_deinit();
        ASSERT_EQ(start(other), 0);
        EXPECT_FALSE(mapped(first.sfst_name));
        EXPECT_TRUE(mapped(other.sfst_name));
        run(block({"ni3"}));
        EXPECT_EQ(g_texts.back(), (Texts{"x ", "ni3 "}));
    }
}

TEST_F(Adapter, BlocksWithoutResultCallNothing)
{
    // A search with a beam of 0 loses every token at its first frame.
    decoder_wfst_args_t a = files();
    a.beam = 0.0f;
    ASSERT_EQ(start(a), 0);
    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(run(block({"ni3"})), -1);
        EXPECT_NE(out_.find("cur frame no decoder result\n"), std::string::npos) << out_;
    }
    EXPECT_TRUE(g_texts.empty());

    // A block longer than the producer was made for is refused.
    ASSERT_EQ(start(files()), 0);
    run(block({"ni3"}));
    g_texts.clear();
    asrp.valid_frames = 13;
    std::vector<pnyp_t> longer = block({"hao3"});
    longer.resize(13 * AM_TOPK, pnyp_t{kBlank, 0.99f});
    EXPECT_EQ(run(longer), -1);
    EXPECT_EQ(out_, "push too many frames! 13>12\nproducer_am_push error!\n");
    EXPECT_TRUE(g_texts.empty());
}

TEST_F(Adapter, FailedBestPathSkipsTheBlock)
{
    // The mapped graph is rewritten under the decoder: with its arc count cut to 1 the path
    // of the last block names arcs that the graph no longer has.
    decoder_wfst_args_t a = files();
    ASSERT_EQ(start(a), 0);
    run(block({"ni3", "hao3"}));
    ASSERT_EQ(g_texts.size(), 1u);
    int fd = open(a.sfst_name, O_WRONLY);
    ASSERT_GE(fd, 0);
    const uint8_t one[4] = {1, 0, 0, 0}, five[4] = {5, 0, 0, 0};
    ASSERT_EQ(pwrite(fd, one, 4, 8), 4);
    ts_asr_dbg_flag = ASR_DBG_WFST_PATH;
    EXPECT_EQ(run(block({"shi4"})), -1);
    EXPECT_NE(out_.find("decoder_GetBestPath failed!\n"), std::string::npos) << out_;
    EXPECT_EQ(out_.find("========Print Decode"), std::string::npos);
    EXPECT_EQ(g_texts.size(), 1u);
    ASSERT_EQ(pwrite(fd, five, 4, 8), 4);
    close(fd);
    // Whole again: the search was not restarted and the texts carry on from it.
    ts_asr_dbg_flag = 0;
    EXPECT_EQ(run(block({"jie4"})), 0);
    EXPECT_EQ(g_texts.back(),
              (Texts{kNiHao + " " + kShiJie + " ", "ni3 hao3 shi4 jie4 "}));
}

// A callback that stops or restarts the decoder that is calling it.
decoder_wfst_args_t g_restart_args;
int g_callback_action;
int32_t reach_back(void *data, int32_t len)
{
    on_texts(data, len);
    if (g_callback_action == 1) {
        decoder_wfst_deinit();
    } else if (g_callback_action == 2) {
        tovik_test::StdoutCapture quiet;
        EXPECT_EQ(decoder_wfst_init(on_texts, &g_restart_args, 8), 0);
    }
    return 0;
}

TEST_F(Adapter, CallbackMayStopOrRestartTheDecoder)
{
    decoder_wfst_args_t a = files();
    g_restart_args = files(flower(1), "<eps>\nsil\nni3\n", "<eps>\nx\n", "other");
    g_callback_action = 1;
    ASSERT_EQ(start(a, reach_back), 0);
    EXPECT_EQ(run(block({"ni3", "hao3"})), 0);
    EXPECT_EQ(run(block({"ni3", "hao3"})), 0);
    EXPECT_EQ(g_texts.size(), 1u);

    g_callback_action = 2;
    ASSERT_EQ(start(a, reach_back), 0);
    EXPECT_EQ(run(block({"ni3", "hao3"})), 0);
    EXPECT_EQ(run(block({"ni3"})), 0);
    ASSERT_EQ(g_texts.size(), 3u);
    EXPECT_EQ(g_texts[1].words, kNiHao + " ");
    EXPECT_EQ(g_texts[2], (Texts{"x ", "ni3 "}));
}

TEST_F(Adapter, PathDumpUnderDebugBit)
{
    ASSERT_EQ(start(files()), 0);
    ts_asr_dbg_flag = ASR_DBG_WFST_PATH;
    EXPECT_EQ(run(block({"ni3", "hao3"})), 0);
    size_t arcs = out_.find("========Print Decode ARC Sequence\n====DUMP RAW Data:\n0,3,\n");
    size_t in = out_.find("========Print Decode Symbol In Sequence\n====DUMP RAW Data:\n2,3,\n"
                          "====DUMP Symbol Strings:\nni3 hao3 \n");
    size_t outs = out_.find("========Print Decode Symbol Out Sequence\n====DUMP RAW Data:\n1,\n"
                            "====DUMP Symbol Strings:\n" + kNiHao + " \n");
    EXPECT_NE(arcs, std::string::npos) << out_;
    EXPECT_LT(arcs, in);
    EXPECT_LT(in, outs);
    EXPECT_NE(outs, std::string::npos);
}

int32_t g_calls;
int32_t count_call(void *, int32_t)
{
    g_calls++;
    return 0;
}

TEST_F(Adapter, NothingAllocatedPerBlock)
{
    if (!TOVIK_COUNT_ALLOCS)
        GTEST_SKIP() << "heap counting needs the plain allocator";
    ASSERT_EQ(start(files(), count_call), 0);
    // Sentences, commits and a clear; the second pass runs on what the first one grew.
    const std::vector<std::vector<pnyp_t>> blocks = {
        block({"ni3", "hao3", "shi4", "jie4"}), block({"ni3", "ni3"}), block(), block(),
        block(), block(), block({"shi4", "jie4"})};
    tovik_test::StdoutCapture quiet;
    for (int pass = 0; pass < 2; pass++) {
        tovik_test::g_allocs = 0;
        tovik_test::g_counting = pass == 1;
        for (const std::vector<pnyp_t> &b : blocks)
            decoder_wfst_run((pnyp_t *)b.data());
        decoder_wfst_clear();
        tovik_test::g_counting = false;
    }
    EXPECT_EQ(tovik_test::g_allocs.load(), 0);
    EXPECT_EQ(g_calls, 14);
}

} // namespace
