/*
 * Checks the word-list reader by writing small files to disk, opening them with dict_open, and
 * comparing what dict_get returns for each index. Text files hold one entry per newline-terminated
 * line. Binary files are built by wfst_data::build_dict and hold a "DICT" header, an offset table
 * and NUL-terminated strings. The path's suffix chooses the form, and a refused or malformed file
 * leaves the handle as it was. Every successful open is paired with dict_close.
 */
#include "asr_lib/decoder/wfst/dict.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include <string>
#include <vector>

#include "tests/asr_lib/decoder/wfst/wfst_test_util.h"
#include "tests/support/test_support.h"
#include "tools/wfst_data.h"

namespace {

using tovik_test::StdoutCapture;
using wfst_test::plain_dir;

// Reads indices 0 to word_cnt-1, so dictionaries of either form compare by content alone.
std::vector<std::string> texts(const dict_t &d)
{
    std::vector<std::string> out;
    for (uint32_t i = 0; i < d.word_cnt; i++)
        out.push_back(dict_get(&d, (int32_t)i));
    return out;
}

struct TextCase {
    const char *what;
    std::string file;
    std::vector<std::string> entries;
};

TEST(Dict, TextAndBinaryFormsGiveTheSameEntries)
{
    // A final line without a newline is dropped, so "abc" yields no entry. Carriage returns and
    // multi-byte text stay in the entry byte for byte.
    const TextCase cases[] = {
        {"three lines", "a\nbb\nccc\n", {"a", "bb", "ccc"}},
        {"no trailing newline", "a\nbb\nccc", {"a", "bb"}},
        {"no newline at all", "abc", {}},
        {"empty file", "", {}},
        {"blank lines", "\n\n\n", {"", "", ""}},
        {"carriage returns stay", "a\r\nbb\r\n", {"a\r", "bb\r"}},
        {"multi-byte text, spaces kept", "ni3 hao3\n\xe4\xbd\xa0\xe5\xa5\xbd\n",
         {"ni3 hao3", "\xe4\xbd\xa0\xe5\xa5\xbd"}},
    };
    std::string dir = plain_dir("dict_forms");
    for (const TextCase &c : cases) {
        SCOPED_TRACE(c.what);
        std::string txt = tovik_test::write_file(dir + "/t.txt", c.file);
        // The binary copy is built from the parsed text, so the text and binary forms must yield
        // identical entries.
        std::string bin = tovik_test::write_file(
            dir + "/t.bin", wfst_data::build_dict(wfst_data::parse_dict_text(c.file)));
        dict_t t{}, b{};
        StdoutCapture out;
        ASSERT_EQ(dict_open(txt.c_str(), &t), 0);
        // Opening a text file prints nothing; opening a binary file prints its header.
        EXPECT_EQ(out.text(), "");
        EXPECT_EQ(t.type, 0);
        EXPECT_EQ(texts(t), c.entries);
        dict_close(&t);

        StdoutCapture out2;
        ASSERT_EQ(dict_open(bin.c_str(), &b), 0);
        uint32_t n = (uint32_t)c.entries.size();
        // The header is 20 bytes (magic, count, an ignored word, two offsets), and the table takes
        // 4 bytes per entry. For 3 entries this gives word_oft=20+12=32.
        EXPECT_EQ(out2.text(), "get word_cnt = " + std::to_string(n) +
                                   ", idx_oft=20, word_oft=" + std::to_string(20 + 4 * n) +
                                   "\n");
        // type tells the forms apart: 0 for text, 1 for binary.
        EXPECT_EQ(b.type, 1);
        EXPECT_EQ(texts(b), c.entries);
        dict_close(&b);
    }
}

TEST(Dict, ReadsTheBinaryExampleAndTheMakerWritesIt)
{
    // Hand-built file: header, string offsets 0, 2 and 5 relative to the string area, then
    // "a\0bb\0ccc\0". That is 20+12+9=41 bytes.
    std::string bin;
    bin += "DICT";
    wfst_data::put32(bin, 3);
    wfst_data::put32(bin, 0xDEADBEEF); // ignored
    wfst_data::put32(bin, 20);
    wfst_data::put32(bin, 32);
    for (uint32_t o : {0u, 2u, 5u})
        wfst_data::put32(bin, o);
    bin += std::string("a\0bb\0ccc\0", 9);
    ASSERT_EQ(bin.size(), 41u);
    std::string made = wfst_data::build_dict({"a", "bb", "ccc"});
    // Bytes 8 to 11 are left out of the comparison, since the reader ignores that word.
    EXPECT_EQ(made.substr(0, 8) + made.substr(12), bin.substr(0, 8) + bin.substr(12));

    std::string dir = plain_dir("dict_example");
    std::string path = tovik_test::write_file(dir + "/words.bin", bin);
    dict_t d{};
    ASSERT_EQ(dict_open(path.c_str(), &d), 0);
    EXPECT_EQ(texts(d), (std::vector<std::string>{"a", "bb", "ccc"}));
    // map_len equals the file size, so the whole file is mapped.
    EXPECT_EQ(d.map_len, 41u);
    dict_close(&d);
}

TEST(Dict, PathSuffixChoosesTheForm)
{
    std::string plain = plain_dir("dict_suffix");
    std::filesystem::create_directories(plain + "/lm.d");
    const std::string entry = "x\n";
    for (const char *name : {"phones.txt", "phones.TXT", "phones.old.txt", "phones",
                             "lm.d/phones.txt"})
        tovik_test::write_file(plain + "/" + name, entry);
    tovik_test::write_file(plain + "/words.bin", wfst_data::build_dict({"x"}));

    struct Case {
        std::string path;
        int32_t rc;
    };
    const Case cases[] = {
        {plain + "/phones.txt", 0},      {plain + "/words.bin", 0},
        {plain + "/phones.TXT", -1},     {plain + "/phones.old.txt", -1},
        {plain + "/phones", -1},         {plain + "/lm.d/phones.txt", -1},
        {"./phones.txt", -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        dict_t d{};
        // An odd type value shows that a refused path leaves the handle untouched.
        d.type = 7;
        StdoutCapture out;
        int32_t rc = dict_open(c.path.c_str(), &d);
        std::string text = out.text();
        EXPECT_EQ(rc, c.rc);
        if (rc == 0) {
            EXPECT_EQ(texts(d), std::vector<std::string>{"x"});
            dict_close(&d);
        } else {
            EXPECT_EQ(text, "unsupport format! dict only support txt&bin\n");
            EXPECT_EQ(d.type, 7);
        }
    }
}

// Overwrites four bytes at off, low byte first, in a copy. With three entries, offset 4 is the
// count, 12 the table position, 16 the string area position and 28 entry 2's offset (20+2*4).
std::string with_u32(std::string s, size_t off, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        s[off + i] = (char)((v >> (8 * i)) & 0xFF);
    return s;
}

TEST(Dict, RefusesMalformedBinaryFilesAndHoldsNothing)
{
    const std::string good = wfst_data::build_dict({"a", "bb", "ccc"}); // offsets 20, 32
    struct Case {
        const char *what;
        std::string file;
        const char *message;
    };
    // A count of 100 needs a 400-byte table in a 41-byte file. Offset 9 for entry 2 points at the
    // end of the 9-byte string area. Cutting the last byte removes the NUL after "ccc".
    const Case cases[] = {
        {"empty", "", "mmap failed\n"},
        {"wrong magic", "DICX" + good.substr(4), "magic not DICT"},
        {"tiny", "DICT", "too short"},
        {"offset table past the end", with_u32(good, 4, 100), "offset table"},
        {"offset table misaligned", with_u32(good, 12, 21), "offset table"},
        {"string area past the end", with_u32(good, 16, 4096), "string area"},
        {"entry beyond the strings", with_u32(good, 28, 9), "entry 2"},
        {"last text without NUL", good.substr(0, good.size() - 1), "entry 2"},
    };
    std::string dir = plain_dir("dict_bad");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string path = tovik_test::write_file(dir + "/bad.bin", c.file);
        dict_t d{};
        // word_cnt stays 99 after each refusal, so a failed open writes nothing into the handle.
        d.word_cnt = 99;
        StdoutCapture out;
        EXPECT_EQ(dict_open(path.c_str(), &d), -1);
        EXPECT_NE(out.text().find(c.message), std::string::npos) << out.text();
        EXPECT_EQ(d.word_cnt, 99u);
    }
}

TEST(Dict, MissingFilesAndUnknownHandles)
{
    std::string dir = plain_dir("dict_missing");
    dict_t d{};
    StdoutCapture out;
    EXPECT_EQ(dict_open((dir + "/none.txt").c_str(), &d), -1);
    EXPECT_EQ(dict_open((dir + "/none.bin").c_str(), &d), -1);
    // dict_close on an unknown type prints the same format message that dict_open prints.
    d.type = 3;
    dict_close(&d);
    EXPECT_EQ(out.text(), "open " + dir + "/none.txt failed\n" + "mmap open " + dir +
                              "/none.bin failed\n" +
                              "unsupport format! dict only support txt&bin\n");
}

TEST(Dict, DumpListsEveryEntry)
{
    std::string dir = plain_dir("dict_dump");
    std::string path = tovik_test::write_file(dir + "/d.txt", "a\nbb\n");
    dict_t d{};
    ASSERT_EQ(dict_open(path.c_str(), &d), 0);
    StdoutCapture out;
    dict_dump(&d);
    // Each line holds the index padded to 8 columns and then the entry; a blank line ends the
    // dump.
    EXPECT_EQ(out.text(), "0       : a\n1       : bb\n\n");
    dict_close(&d);
}

} // namespace
