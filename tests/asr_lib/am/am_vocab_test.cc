/*
 * Checks the two pinyin vocabularies that name the acoustic model's output classes: the toneless
 * table and the toned one. Both must hold unique entries and end in the blank "_". Toneless
 * entries are lower-case letters only, at most six of them. Toned entries are a lower-case base
 * with an optional tone digit 1 to 4, apart from "?" and "_". Further tests pin the per-tone
 * counts, chosen indices, and syllables the toned table lacks.
 */
#include "asr_lib/am/am_vocab.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <set>
#include <string>

namespace {

// Tone 1 to 4 comes from a trailing digit; anything else, such as "de", counts as 0. The string
// must not be empty, since back() on an empty string is undefined.
int tone_of(const std::string &t)
{
    char last = t.back();
    return (last >= '1' && last <= '4') ? last - '0' : 0;
}

// True only for a non-empty string of lower-case letters; digits, "?" and "_" all fail.
bool is_lower_pinyin(const std::string &t)
{
    for (char ch : t)
        if (!std::islower((unsigned char)ch))
            return false;
    return !t.empty();
}

TEST(AmVocab, TablesAreUniqueAndEndInBlank)
{
    struct {
        const char *const *table;
        int count;
    } tables[] = {{am_pny_vocab, AM_PNY_VOCAB_CNT}, {am_pnytone_vocab, AM_PNYTONE_VOCAB_CNT}};
    for (auto &t : tables) {
        std::set<std::string> seen;
        for (int i = 0; i < t.count; i++)
            EXPECT_TRUE(seen.insert(t.table[i]).second) << "duplicate " << t.table[i] << " at " << i;
        // The last entry is the blank class; for the toned table this is index 1249.
        EXPECT_STREQ(t.table[t.count - 1], "_");
    }
}

TEST(AmVocab, TonelessTableRules)
{
    size_t longest = 0;
    // Stops before the final "_", which is not a letter.
    for (int i = 0; i < AM_PNY_VOCAB_CNT - 1; i++) {
        std::string t = am_pny_vocab[i];
        EXPECT_TRUE(is_lower_pinyin(t)) << i << " " << t;
        longest = std::max(longest, t.size());
    }
    EXPECT_EQ(longest, 6u);
    EXPECT_STREQ(am_pny_vocab[0], "lv");
    EXPECT_STREQ(am_pny_vocab[401], "n");
    EXPECT_STREQ(am_pny_vocab[130], "te");
}

TEST(AmVocab, TonedTableCounts)
{
    int tones[5] = {0};
    int other = 0;
    size_t longest = 0;
    for (int i = 0; i < AM_PNYTONE_VOCAB_CNT; i++) {
        std::string t = am_pnytone_vocab[i];
        longest = std::max(longest, t.size());
        // The two non-syllable entries are counted apart and skip the letter check.
        if (t == "?" || t == "_") {
            other++;
            continue;
        }
        int tone = tone_of(t);
        // Strips the tone digit, so "n2" is checked as "n".
        std::string base = tone ? t.substr(0, t.size() - 1) : t;
        EXPECT_TRUE(is_lower_pinyin(base)) << i << " " << t;
        tones[tone]++;
    }
    // Every entry lands in exactly one bucket: 323 + 252 + 293 + 327 + 53 + 2 = 1250 entries.
    EXPECT_EQ(tones[1], 323);
    EXPECT_EQ(tones[2], 252);
    EXPECT_EQ(tones[3], 293);
    EXPECT_EQ(tones[4], 327);
    EXPECT_EQ(tones[0], 53);
    EXPECT_EQ(other, 2);
    EXPECT_EQ(longest, 7u);
}

TEST(AmVocab, TellingIndices)
{
    const struct {
        int idx;
        const char *text;
    } cases[] = {{0, "de"},    {1, "wo3"},      {2, "shi4"},  {4, "me"},    {5, "le"},
                 {16, "ma"},   {130, "ling2"},  {505, "n2"},  {697, "?"},   {901, "shi"},
                 {1156, "beyond"}, {1165, "n"}, {1207, "qq"}, {1214, "sam"}, {1249, "_"}};
    // Non-pinyin words such as "beyond", "qq" and "sam" pass the letter check and count as tone-0
    // entries.
    for (auto &c : cases)
        EXPECT_STREQ(am_pnytone_vocab[c.idx], c.text) << c.idx;
}

TEST(AmVocab, TonedTableLacksSomeTonelessSyllables)
{
    std::set<std::string> toned(am_pnytone_vocab, am_pnytone_vocab + AM_PNYTONE_VOCAB_CNT);
    // None of these four bases appears either bare or with any tone digit.
    for (std::string base : {"bia", "den", "dia", "eng"})
        for (std::string suffix : {"", "1", "2", "3", "4"})
            EXPECT_EQ(toned.count(base + suffix), 0u) << base + suffix;
}

} // namespace
