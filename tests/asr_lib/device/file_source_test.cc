// The read contract that both file sources keep, over the same 20,000 samples.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "asr_lib/device/asr_dev.h"
#include "tests/support/sound_files.h"
#include "tests/support/test_support.h"

using namespace tovik_test;

namespace {

// One file source reached through its asr_dev_t table, plus a writer that puts samples into a file
// of that source's format in the given directory.
struct SourceCase {
    const char *name;
    asr_dev_t *dev;
    std::string (*write)(const std::string &dir, const std::vector<int16_t> &samples);
};

// The fixed file name means a second call with the same directory overwrites the first file.
std::string write_wav(const std::string &dir, const std::vector<int16_t> &s)
{
    return write_wav16(dir + "/a.wav", 16000, 1, s);
}
std::string write_pcm(const std::string &dir, const std::vector<int16_t> &s)
{
    return write_raw16(dir + "/a.pcm", s);
}

// TearDown calls deinit even when an assertion ends the test early, so no file stays open into the
// next test.
class FileSourceTest : public ::testing::TestWithParam<SourceCase> {
protected:
    void TearDown() override { GetParam().dev->deinit(); }
};

TEST_P(FileSourceTest, BlocksThenPaddedTailThenNothingThenStartAgainAfterClear)
{
    const SourceCase &c = GetParam();
    std::vector<int16_t> file = ramp_samples(20000);
    std::string path = c.write(temp_dir(std::string("src_") + c.name), file);
    ASSERT_EQ(c.dev->init(path.c_str()), 0);

    // 20000 samples split as 12288 + 7712, so the second read of this buffer comes up short.
    std::vector<int16_t> dst(12288, 0x7777);
    ASSERT_EQ(c.dev->read(dst.data(), 12288), 12288);
    EXPECT_EQ(dst, std::vector<int16_t>(file.begin(), file.begin() + 12288));

    std::fill(dst.begin(), dst.end(), 0x7777);
    // A short read returns only the remaining 7712 samples and zero-fills the other 4576 slots.
    ASSERT_EQ(c.dev->read(dst.data(), 12288), 7712);
    EXPECT_EQ(std::vector<int16_t>(dst.begin(), dst.begin() + 7712),
              std::vector<int16_t>(file.begin() + 12288, file.end()));
    EXPECT_EQ(std::vector<int16_t>(dst.begin() + 7712, dst.end()), std::vector<int16_t>(4576, 0));

    // Nothing more comes, and the destination is left alone.
    std::fill(dst.begin(), dst.end(), 0x7777);
    // At the end a read returns 0 and, unlike the short read, leaves the destination untouched.
    EXPECT_EQ(c.dev->read(dst.data(), 12288), 0);
    EXPECT_EQ(dst, std::vector<int16_t>(12288, 0x7777));
    EXPECT_EQ(c.dev->read(dst.data(), 12288), 0);

    // clear rewinds to the first sample without reopening the file.
    c.dev->clear();
    ASSERT_EQ(c.dev->read(dst.data(), 12288), 12288);
    EXPECT_EQ(dst, std::vector<int16_t>(file.begin(), file.begin() + 12288));
}

TEST_P(FileSourceTest, ExactEndIsFollowedByNothing)
{
    const SourceCase &c = GetParam();
    std::vector<int16_t> file = ramp_samples(2 * 1000);
    std::string path = c.write(temp_dir(std::string("src_exact_") + c.name), file);
    ASSERT_EQ(c.dev->init(path.c_str()), 0);
    std::vector<int16_t> dst(1000);
    // Two reads of 1000 consume exactly 2000 samples; the third read returns 0, with no
    // zero-padded block first.
    EXPECT_EQ(c.dev->read(dst.data(), 1000), 1000);
    EXPECT_EQ(c.dev->read(dst.data(), 1000), 1000);
    EXPECT_EQ(dst, std::vector<int16_t>(file.begin() + 1000, file.end()));
    EXPECT_EQ(c.dev->read(dst.data(), 1000), 0);
}

TEST_P(FileSourceTest, ReinitAndReadsAfterDeinitHoldNothingStale)
{
    const SourceCase &c = GetParam();
    std::string dir = temp_dir(std::string("src_reinit_") + c.name);
    std::string first = c.write(dir, ramp_samples(5000));
    ASSERT_EQ(c.dev->init(first.c_str()), 0);
    std::vector<int16_t> dst(100);
    // Reading 100 samples first moves the position off zero before the second init.
    c.dev->read(dst.data(), 100);
    // A second init without deinit starts over on the new file.
    std::vector<int16_t> other(300, 5);
    std::string second = c.write(temp_dir(std::string("src_reinit2_") + c.name), other);
    ASSERT_EQ(c.dev->init(second.c_str()), 0);
    EXPECT_EQ(c.dev->read(dst.data(), 100), 100);
    // All fives prove the reads come from the second file, starting at its beginning.
    EXPECT_EQ(dst, std::vector<int16_t>(100, 5));
    c.dev->deinit();
    // After deinit nothing is held, so a read returns 0.
    EXPECT_EQ(c.dev->read(dst.data(), 100), 0);
    c.dev->deinit(); // twice is harmless
}

// Every test above runs once on dev_wav and once on dev_pcm, and the test name takes the case's
// name as its suffix.
INSTANTIATE_TEST_SUITE_P(Sources, FileSourceTest,
                         ::testing::Values(SourceCase{"wav", &dev_wav, write_wav},
                                           SourceCase{"pcm", &dev_pcm, write_pcm}),
                         [](const ::testing::TestParamInfo<SourceCase> &i) {
                             return std::string(i.param.name);
                         });

} // namespace
