/*
 * Tests the raw PCM file source. pcm_init reads a file of 16-bit samples and prints how many it
 * holds. pcm_read copies up to the requested count and zero-fills the rest of the buffer,
 * pcm_print_samples prints every 128th sample, and pcm_deinit releases the file. Each test
 * captures stdout so the exact messages can be compared. get_file_size is also checked on sparse
 * files of 2 GiB and more, made with truncate.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "asr_lib/device/asr_dev.h"
#include "tests/support/sound_files.h"
#include "tests/support/test_support.h"

using namespace tovik_test;

namespace {

TEST(PcmSource, OddByteIsNotASample)
{
    // Five bytes make two whole 16-bit samples, and the fifth byte is dropped, so the init message
    // counts 2 points.
    std::string five("\x01\x02\x03\x04\x05", 5);
    std::string path = write_file(temp_dir("pcm5") + "/five.pcm", five);
    StdoutCapture out;
    ASSERT_EQ(pcm_init(path.c_str()), 0);
    EXPECT_EQ(out.text(), "## pcm init ok! total 2 points\n");
    int16_t dst[8];
    // The 0x7777 prefill shows that slots past the two samples are overwritten with zeros rather
    // than left as they were.
    std::fill(dst, dst + 8, 0x7777);
    EXPECT_EQ(pcm_read(dst, 8), 2);
    // Bytes 01 02 become 0x0201: the first byte of each pair is the low byte.
    EXPECT_EQ(dst[0], 0x0201);
    EXPECT_EQ(dst[1], 0x0403);
    for (int i = 2; i < 8; i++)
        EXPECT_EQ(dst[i], 0) << i;
    // Once the samples are used up, a further read returns 0.
    EXPECT_EQ(pcm_read(dst, 8), 0);
    pcm_deinit();
}

TEST(PcmSource, InitFailures)
{
    std::string dir = temp_dir("pcm_fail");
    std::string one = write_file(dir + "/one.pcm", "x"); // a single byte: no sample at all
    struct {
        const char *what;
        std::string path;
        int32_t result;
        std::string printed;
    } cases[] = {
        {"missing", dir + "/none.pcm", -1, dir + "/none.pcm open failed!\n"},
        {"empty", write_file(dir + "/empty.pcm", ""), -2, "get file size error\n"},
        {"directory", dir, -2, "get file size error\n"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        StdoutCapture out;
        // A path that cannot be opened gives -1; a zero-byte file or a directory gives -2, because
        // its size is unusable.
        EXPECT_EQ(pcm_init(c.path.c_str()), c.result);
        EXPECT_EQ(out.text(), c.printed);
        int16_t dst[4];
        // After a refused init no samples are held, so a read returns 0.
        EXPECT_EQ(pcm_read(dst, 4), 0);
    }
    StdoutCapture out;
    // A one-byte file is accepted with 0 points, yet its first read still returns nothing.
    ASSERT_EQ(pcm_init(one.c_str()), 0);
    EXPECT_EQ(out.text(), "## pcm init ok! total 0 points\n");
    int16_t dst[4];
    EXPECT_EQ(pcm_read(dst, 4), 0);
    pcm_deinit();
}

TEST(PcmSource, FileOfTwoGibibytesIsRefusedNotWrapped)
{
    std::string dir = temp_dir("pcm_big");
    struct {
        off_t size;
        int32_t file_size;
    } sizes[] = {
        {(off_t)1 << 31, PCM_SIZE_TOO_LARGE},
        {((off_t)1 << 32) + 10, PCM_SIZE_TOO_LARGE}, // would wrap to a small positive size
    };
    for (auto &s : sizes) {
        SCOPED_TRACE(s.size);
        std::string path = write_file(dir + "/big.pcm", "");
        ASSERT_EQ(truncate(path.c_str(), s.size), 0); // sparse: takes no disk space
        // Both sizes give PCM_SIZE_TOO_LARGE, including 2^32 + 10, whose low 32 bits alone would
        // read as 10.
        EXPECT_EQ(get_file_size(path.c_str()), s.file_size);
        StdoutCapture out;
        // pcm_init turns the size refusal into -2 and prints the file's own message.
        EXPECT_EQ(pcm_init(path.c_str()), -2);
        EXPECT_EQ(out.text(), path + " is too large, a pcm file must be smaller than 2 GiB\n");
    }
    std::string path = dir + "/big.pcm";
    ASSERT_EQ(truncate(path.c_str(), 4096), 0);
    EXPECT_EQ(get_file_size(path.c_str()), 4096);
    // A missing file gives -1 rather than the too-large code.
    EXPECT_EQ(get_file_size((dir + "/none").c_str()), -1);
}

TEST(PcmSource, PrinterListsEveryHundredTwentyEighthSample)
{
    // 33 groups of 128 samples: sample 128*i holds i, and all other samples are zero.
    std::vector<int16_t> s(128 * 33);
    for (size_t i = 0; i < s.size(); i += 128)
        s[i] = (int16_t)(i / 128);
    std::string path = write_raw16(temp_dir("pcm_print") + "/p.pcm", s);
    {
        // The capture is scoped so the init message stays out of the printer output compared
        // below.
        StdoutCapture quiet;
        ASSERT_EQ(pcm_init(path.c_str()), 0);
    }
    StdoutCapture out;
    pcm_print_samples();
    std::string want;
    // The expected text has each 128th sample in a five-wide field followed by a comma, a carriage
    // return after the 32nd entry (i == 31), and another at the end.
    for (int i = 0; i < 33; i++) {
        char b[16];
        snprintf(b, sizeof b, "%5d,", i);
        want += b;
        if (i == 31)
            want += "\r";
    }
    want += "\r";
    EXPECT_EQ(out.text(), want);
    pcm_deinit();
}

} // namespace
