/*
 * Tests the WAV file source. wav_init accepts only 16 kHz mono files it can decode to 16-bit
 * samples, and on refusal prints the specific reason before a fixed line. wav_read and
 * wav_print_samples then behave like their PCM counterparts. Files come from helpers that take
 * libsndfile format codes. The oversized cases are sparse files made by inflate, which rewrites
 * the chunk sizes and extends the file without writing gigabytes. A refusal, even one that follows
 * a good file, leaves nothing to read.
 */
#include <gtest/gtest.h>
#include <math.h>
#include <sndfile.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "asr_lib/device/asr_dev.h"
#include "tests/support/sound_files.h"
#include "tests/support/test_support.h"

using namespace tovik_test;

namespace {

// Every refusal ends with this line, printed after the line that gives the reason.
const char kRefused[] = "open wav failed or fs,ch error!\n";

// Reads at most the first 64 KiB of a file and returns an empty string if it cannot be opened; the
// tests use it to copy headers and to cut a good WAV short.
std::string file_bytes(const std::string &path)
{
    std::string bytes;
    FILE *f = fopen(path.c_str(), "rb");
    if (f) {
        bytes.resize(1 << 16);
        // The buffer shrinks to the number of bytes actually read.
        bytes.resize(fread(&bytes[0], 1, bytes.size(), f));
        fclose(f);
    }
    return bytes;
}

// Makes a WAV file declare `data_bytes` of samples and grows it to hold them, as a sparse
// file: the size is real, the disk holds nothing.
std::string inflate(const std::string &path, uint32_t data_bytes)
{
    // The first occurrence of "data" is taken as the data chunk id. If it is missing, the empty
    // result makes the caller's ASSERT_FALSE on the path fail.
    std::string head = file_bytes(path);
    size_t data = head.find("data");
    if (data == std::string::npos)
        return "";
    // Writes v as four bytes, low byte first.
    auto put32 = [&](size_t at, uint32_t v) {
        for (int i = 0; i < 4; i++)
            head[at + i] = (char)(v >> (8 * i));
    };
    // The file must hold the header up to and including the data size field (data + 8) plus the
    // declared bytes. For example, with "data" at 36, 0x7fffffd4 bytes give 44 + 2147483604 = 2^31
    // exactly. The sum is 64-bit so 0xffffffff does not wrap.
    uint64_t file_size = data + 8 + (uint64_t)data_bytes;
    // The RIFF size at offset 4 counts every byte after the first 8.
    put32(4, (uint32_t)(file_size - 8));
    put32(data + 4, data_bytes);
    // Only the header is kept, and the real samples are dropped; truncate then extends the file
    // with holes up to the declared size.
    write_file(path, head.substr(0, data + 8));
    if (truncate(path.c_str(), (off_t)file_size) != 0)
        return "";
    return path;
}

TEST(WavSource, EachRefusalSaysWhyBeforeTheFixedLine)
{
    std::string dir = temp_dir("wav_refuse");
    // The bytes of this good file are cut to 40 bytes for the truncated-header case and to 4000
    // bytes for the truncated-data case.
    std::string good = write_wav16(dir + "/good.wav", 16000, 1, ramp_samples(4000));
    std::string bytes = file_bytes(good);
    // 100 samples give the 8-bit file a valid body before inflate declares 0x40000000 bytes of it.
    std::vector<double> some(100, 0.25);
    struct {
        const char *what;
        std::string path;
        std::string why; // the line before the fixed one
    } cases[] = {
        {"44.1 kHz", write_wav16(dir + "/fs.wav", 44100, 1, ramp_samples(4000)),
         dir + "/fs.wav: 44100 Hz, 1 channel; the engine needs 16000 Hz mono (sox " + dir +
             "/fs.wav -r 16000 -c 1 " + dir + "/fs-16k.wav converts it)"},
        {"stereo", write_wav16(dir + "/Rec.WAV", 16000, 2, ramp_samples(4000)),
         dir + "/Rec.WAV: 16000 Hz, 2 channels; the engine needs 16000 Hz mono (sox " + dir +
             "/Rec.WAV -r 16000 -c 1 " + dir + "/Rec-16k.wav converts it)"},
        {"truncated header", write_file(dir + "/th.wav", bytes.substr(0, 40)),
         dir + "/th.wav: not a WAV file"},
        {"truncated data", write_file(dir + "/td.wav", bytes.substr(0, 4000)),
         dir + "/td.wav: its data chunk is cut short"},
        {"garbage", write_file(dir + "/g.wav", std::string(3000, '\x13')),
         dir + "/g.wav: not a WAV file"},
        {"empty", write_file(dir + "/e.wav", ""), dir + "/e.wav: not a WAV file"},
        {"missing", dir + "/none.wav", dir + "/none.wav: No such file or directory"},
        {"a directory", dir, dir + ": not a regular file"},
        // Refused by the size alone, without reading: both would take gigabytes.
        {"2 GiB", inflate(write_wav16(dir + "/big.wav", 16000, 1, ramp_samples(100)), 0x7fffffd4),
         dir + "/big.wav is too large, a wav file must be smaller than 2 GiB"},
        {"4 GiB + 10", inflate(write_wav16(dir + "/huge.wav", 16000, 1, ramp_samples(100)),
                               0xffffffffu),
         dir + "/huge.wav is too large, a wav file must be smaller than 2 GiB"},
        // 8-bit samples double in size when decoded: 1 GiB of them would fill 2 GiB.
        {"8-bit beyond 2 GiB decoded",
         inflate(write_sound(dir + "/u8.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_U8, 16000, 1, some),
                 0x40000000),
         dir + "/u8.wav holds 1073741824 samples, more than the 1073741823 (2 GiB) the engine reads"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        // An empty path means a helper failed to build the file, so the case cannot be tested.
        ASSERT_FALSE(c.path.empty());
        StdoutCapture out;
        EXPECT_EQ(wav_init(c.path.c_str()), -1);
        // The output must be exactly the reason line followed by the fixed line, with nothing
        // else.
        EXPECT_EQ(out.text(), c.why + "\n" + kRefused);
        // Nothing held: reads give nothing, and deinit has nothing to release.
        int16_t dst[16] = {0};
        EXPECT_EQ(wav_read(dst, 16), 0);
    }
    StdoutCapture out;
    // A null name is refused with its own reason before any file is touched.
    EXPECT_EQ(wav_init(nullptr), -1);
    EXPECT_EQ(out.text(), std::string("no wav file name given\n") + kRefused);
}

TEST(WavSource, RefusalAfterAGoodFileDropsTheOldSamples)
{
    std::string dir = temp_dir("wav_refuse_after");
    std::string good = write_wav16(dir + "/good.wav", 16000, 1, ramp_samples(4000));
    std::string bad = write_wav16(dir + "/bad.wav", 8000, 1, ramp_samples(4000));
    // This init is not captured; the 8 kHz file that follows is refused on its sample rate.
    ASSERT_EQ(wav_init(good.c_str()), 0);
    StdoutCapture out;
    EXPECT_EQ(wav_init(bad.c_str()), -1);
    int16_t dst[16];
    // The refused init dropped the good file's samples, so the read gives 0 rather than 16.
    EXPECT_EQ(wav_read(dst, 16), 0);
}

TEST(WavSource, AcceptsOtherEncodingsThroughConversion)
{
    std::string dir = temp_dir("wav_conv");
    std::vector<double> x(1000);
    // A half-scale sine keeps the scaled values well inside the int16 range after conversion.
    for (size_t i = 0; i < x.size(); i++)
        x[i] = 0.5 * sin((double)i * 0.05);
    for (int fmt : {SF_FORMAT_WAV | SF_FORMAT_FLOAT, SF_FORMAT_WAV | SF_FORMAT_PCM_24}) {
        SCOPED_TRACE(fmt);
        std::string path = write_sound(dir + "/x" + std::to_string(fmt) + ".wav", fmt, 16000, 1, x);
        ASSERT_FALSE(path.empty());
        StdoutCapture out;
        ASSERT_EQ(wav_init(path.c_str()), 0);
        // An accepted file prints nothing, even when it needs conversion.
        EXPECT_EQ(out.text(), "");
        std::vector<int16_t> dst(1024, 99);
        // Only the 1000 samples in the file come back, though 1024 were asked for.
        ASSERT_EQ(wav_read(dst.data(), 1024), 1000);
        // Converted samples must lie within 2 of x * 32767 rounded; for x[31] = 0.5 * sin(1.55)
        // that is about 16380.
        EXPECT_NEAR(dst[31], lrint(x[31] * 32767), 2);
        EXPECT_NEAR(dst[999], lrint(x[999] * 32767), 2);
        // The first slot past the file is zero-filled over the 99 prefill.
        EXPECT_EQ(dst[1000], 0);
        wav_deinit();
    }
}

TEST(WavSource, PrinterListsEveryHundredTwentyEighthSample)
{
    // In 300 samples only indexes 0, 128 and 256 are printed. 12345 fills the five-wide field with
    // no leading space.
    std::vector<int16_t> s(300);
    s[0] = 1;
    s[128] = -2;
    s[256] = 12345;
    std::string path = write_wav16(temp_dir("wav_print") + "/p.wav", 16000, 1, s);
    ASSERT_EQ(wav_init(path.c_str()), 0);
    StdoutCapture out;
    wav_print_samples();
    EXPECT_EQ(out.text(), "    1,   -2,12345,\r");
    wav_deinit();
}

} // namespace
