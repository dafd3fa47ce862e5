// The log library as its users see it: loaded with dlopen, through its two exported names.
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

using tovik_test::StdoutCapture;

namespace {

// This has the same shape as printf, plus a priority and a tag; dlsym results are cast to it.
typedef int (*log_print_fn)(int, const char *, const char *, ...);

class LogLib : public ::testing::Test {
protected:
    void SetUp() override
    {
        // RTLD_NOW resolves every symbol while loading, so a missing dependency fails here.
        // RTLD_LOCAL keeps the library's names out of later lookups.
        handle_ = dlopen(TOVIK_LOG_LIB, RTLD_NOW | RTLD_LOCAL);
        // A failed ASSERT in SetUp ends the test, but TearDown still runs, which is why it checks
        // handle_ for null.
        ASSERT_NE(handle_, nullptr) << dlerror();
        log_ = (log_print_fn)dlsym(handle_, "__android_log_print");
        // For a data symbol, dlsym returns the address of the array itself, so errs_[i] reads and
        // writes the library's own entries.
        errs_ = (const char **)dlsym(handle_, "libtovik_err_strs");
        ASSERT_NE(log_, nullptr);
        ASSERT_NE(errs_, nullptr);
    }
    void TearDown() override
    {
        if (handle_)
            dlclose(handle_);
    }

    void *handle_ = nullptr;
    log_print_fn log_ = nullptr;
    const char **errs_ = nullptr;
};

// Names the dynamic symbol table defines, read from the file itself (what the loader sees),
// not from a tool's output format. Either ELF class, in the host's byte order.
template <class Ehdr, class Shdr, class Sym>
std::set<std::string> dynamic_symbols_of(const std::vector<char> &img)
{
    std::set<std::string> names;
    const Ehdr *eh = (const Ehdr *)img.data();
    // The size test comes first, so e_shoff and e_shnum are read only when the whole header is
    // inside the image.
    if (img.size() < sizeof(Ehdr) ||
        eh->e_shoff + (size_t)eh->e_shnum * sizeof(Shdr) > img.size()) {
        ADD_FAILURE() << "section table out of the file";
        return names;
    }
    const Shdr *sh = (const Shdr *)(img.data() + eh->e_shoff);
    for (int i = 0; i < eh->e_shnum; i++) {
        // sh_link names the section holding this table's strings; it is bounds-checked before
        // being used as an index.
        if (sh[i].sh_type != SHT_DYNSYM || sh[i].sh_link >= eh->e_shnum)
            continue;
        const Shdr &strs = sh[sh[i].sh_link];
        if (sh[i].sh_offset + sh[i].sh_size > img.size() ||
            strs.sh_offset + strs.sh_size > img.size()) {
            ADD_FAILURE() << "dynamic symbol table out of the file";
            return names;
        }
        const Sym *sym = (const Sym *)(img.data() + sh[i].sh_offset);
        size_t count = sh[i].sh_size / sizeof(Sym);
        for (size_t k = 0; k < count; k++) {
            // ELF32_ST_BIND and ELF64_ST_BIND are the same shift.
            if (sym[k].st_shndx == SHN_UNDEF || ELF64_ST_BIND(sym[k].st_info) == STB_LOCAL ||
                sym[k].st_name >= strs.sh_size)
                continue;
            const char *name = img.data() + strs.sh_offset + sym[k].st_name;
            // strnlen stops at the end of the string table, so a name missing its terminator
            // cannot read past it.
            names.insert(std::string(name, strnlen(name, strs.sh_size - sym[k].st_name)));
        }
    }
    return names;
}

std::set<std::string> defined_dynamic_symbols(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::vector<char> img((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // EI_NIDENT bytes must be present before EI_CLASS can be read. Any class other than ELFCLASS32
    // is parsed as 64-bit.
    if (img.size() < EI_NIDENT || memcmp(img.data(), ELFMAG, SELFMAG) != 0) {
        ADD_FAILURE() << "not an ELF file: " << path;
        return {};
    }
    if (img[EI_CLASS] == ELFCLASS32)
        return dynamic_symbols_of<Elf32_Ehdr, Elf32_Shdr, Elf32_Sym>(img);
    return dynamic_symbols_of<Elf64_Ehdr, Elf64_Shdr, Elf64_Sym>(img);
}

TEST(LogLibExports, ExactlyTheLogCallAndTheErrorTable)
{
    std::set<std::string> want = {"__android_log_print", "libtovik_err_strs"};
    // This compares whole sets, so any extra exported name fails the test as surely as a missing
    // one.
    EXPECT_EQ(defined_dynamic_symbols(TOVIK_LOG_LIB), want);
}

TEST_F(LogLib, ErrorTextsAreStoredExactly)
{
    const char *want[] = {"no error",      "param error", "no enough memory",
                          "not implement", "not ready",   "unkonwn error"};
    for (int i = 0; i < 6; i++)
        EXPECT_STREQ(errs_[i], want[i]) << i;
    // The table is ordinary data: a user may patch an entry.
    const char *saved = errs_[5];
    // The write goes into the library's own table, and it is undone afterwards because the library
    // may stay loaded for later tests.
    errs_[5] = "patched";
    EXPECT_STREQ(errs_[5], "patched");
    errs_[5] = saved;
}

TEST_F(LogLib, PrintsTheFormattedMessageAsIs)
{
    std::string long300(300, 'x');
    std::string max255(255, 'y');
    struct {
        const char *what;
        int result;
        std::string printed;
        // A plain function pointer only accepts lambdas with no captures, so the long strings are
        // passed in as arguments instead.
        int (*call)(log_print_fn, const std::string &, const std::string &);
    } cases[] = {
        {"formatted, no newline added", 8, "n=42 ab\n",
         [](log_print_fn f, const std::string &, const std::string &) {
             return f(4, "tag", "n=%d %s\n", 42, "ab");
         }},
        {"percent from an argument stays", 12, "100% sure %d",
         [](log_print_fn f, const std::string &, const std::string &) {
             return f(3, "t", "%s", "100% sure %d");
         }},
        {"empty format", 0, "",
         [](log_print_fn f, const std::string &, const std::string &) { return f(3, "t", ""); }},
        {"300 characters cut to 255", 255, std::string(255, 'x'),
         [](log_print_fn f, const std::string &l, const std::string &) {
             return f(6, "t", "%s", l.c_str());
         }},
        {"long format cut to 255", 255, std::string(255, 'x'),
         [](log_print_fn f, const std::string &l, const std::string &) {
             return f(6, "t", l.c_str());
         }},
        {"255 characters kept whole", 255, std::string(255, 'y'),
         [](log_print_fn f, const std::string &, const std::string &m) {
             return f(6, "t", "%s", m.c_str());
         }},
        {"text ends at an embedded NUL", 1, "a",
         [](log_print_fn f, const std::string &, const std::string &) {
             // The result counts the characters before the NUL: "a\0b" formats to 3 characters,
             // but only "a" prints and 1 is returned.
             return f(6, "t", "a%cb", 0);
         }},
        {"NUL first prints nothing", 0, "",
         [](log_print_fn f, const std::string &, const std::string &) {
             return f(6, "t", "%c%s", 0, "hidden");
         }},
        {"NUL past the 255 kept characters", 255, std::string(255, 'x'),
         [](log_print_fn f, const std::string &l, const std::string &) {
             // The NUL sits at position 300, past the 255 kept characters, so nothing further is
             // cut.
             return f(6, "t", "%s%c", l.c_str(), 0);
         }},
        {"quiet prefix needs all 15 characters", 14, "This applicati",
         [](log_print_fn f, const std::string &, const std::string &) {
             return f(6, "t", "This applicati");
         }},
        {"quiet prefix is case-sensitive", 19, "this application 7\n",
         [](log_print_fn f, const std::string &, const std::string &) {
             return f(6, "t", "this application %d\n", 7);
         }},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh capture for each case keeps each case's printed text separate.
        StdoutCapture out;
        EXPECT_EQ(c.call(log_, long300, max255), c.result);
        EXPECT_EQ(out.text(), c.printed);
    }
}

TEST_F(LogLib, QuietPrefixPrintsNothing)
{
    StdoutCapture out;
    EXPECT_EQ(log_(4, "x", "This application"), 0);
    EXPECT_EQ(log_(4, "x", "This applicatio"), 0);
    EXPECT_EQ(log_(4, "x", "This application is started %d %s\n", 5, "now"), 0);
    // Only the first 15 formatted characters are compared: "This applicatio" matches, so the text
    // after it does not matter.
    EXPECT_EQ(log_(4, "x", "This applicatioNOT %s", "x"), 0);
    EXPECT_EQ(out.text(), "");
}

TEST_F(LogLib, PriorityAndTagChangeNothing)
{
    std::string first;
    const struct {
        int prio;
        const char *tag;
    } calls[] = {{0, nullptr}, {3, "a"}, {6, "another tag"}, {-7, ""}, {99, "%s%n"}};
    for (auto &c : calls) {
        StdoutCapture out;
        EXPECT_EQ(log_(c.prio, c.tag, "v=%d;", 3), 4);
        // The first call's text becomes the reference that every later call must repeat.
        if (first.empty())
            first = out.text();
        EXPECT_EQ(out.text(), first);
    }
    EXPECT_EQ(first, "v=3;");
}

TEST_F(LogLib, FailedOutputGivesANegativeResult)
{
    // Every write to /dev/full fails.
    int full = open("/dev/full", O_WRONLY);
    if (full < 0)
        GTEST_SKIP() << "no /dev/full";
    fflush(stdout);
    // The duplicate keeps the real output open so it can be put back after the failing call.
    int saved = dup(STDOUT_FILENO);
    dup2(full, STDOUT_FILENO);
    close(full);
    // Unbuffered, so the failure shows in the call itself rather than at a later flush.
    setvbuf(stdout, nullptr, _IONBF, 0);
    int r = log_(3, "t", "lost %d", 1);
    // Clears the error flag that the failed write set on stdout before output is restored.
    clearerr(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    EXPECT_LT(r, 0);
}

} // namespace
