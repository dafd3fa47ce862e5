/*
 * Checks the WAV reader, drwav_open_and_read_file_s16 and wav_probe, against files libsndfile
 * writes on the spot. The files cover every sample encoding scaled to 16-bit full scale within a
 * per-encoding tolerance, stereo interleaving, clipping of out-of-range floats, an empty file and
 * a streamed size placeholder. They also cover files the reader must refuse, where wav_probe has
 * to fail too and give the matching reason. read_wav wraps the reader so each test owns the
 * returned buffer and sees the reported channels, rate and sample count.
 */
#include "platform/wav/wav_reader.h"

#include <gtest/gtest.h>
#include <math.h>
#include <sndfile.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/sound_files.h"
#include "tests/support/test_support.h"

using namespace tovik_test;

namespace {

// The 99s are values no test expects, so a field the reader leaves unset shows up; the refusal
// test also needs total reset to 0 on failure.
struct Read {
    // The decoded samples are released with free when the Read goes away.
    std::unique_ptr<int16_t, decltype(&free)> buf{nullptr, free};
    uint32_t channels = 99, rate = 99;
    uint64_t total = 99;
};

Read read_wav(const std::string &path)
{
    Read r;
    // Takes ownership of the reader's buffer, which is null when the reader refuses the file.
    r.buf.reset(drwav_open_and_read_file_s16(path.c_str(), &r.channels, &r.rate, &r.total));
    return r;
}

// A sine sweep that reaches near full scale both ways.
std::vector<double> test_signal(size_t n)
{
    std::vector<double> x(n);
    // The phase grows as i squared, so the frequency keeps rising over the 3000 samples.
    for (size_t i = 0; i < n; i++)
        x[i] = 0.9 * sin((double)i * (double)i * 1e-4);
    return x;
}

struct EncodingCase {
    const char *name;
    int format;
    int tolerance; // largest |int16 - x * 32767| the encoding's resolution allows
};

class WavEncodingTest : public ::testing::TestWithParam<EncodingCase> {};

TEST_P(WavEncodingTest, ConvertsToSixteenBitFullScale)
{
    const EncodingCase &c = GetParam();
    // One directory per encoding name, so the instantiations never share a file.
    std::string dir = temp_dir(std::string("wav_enc_") + c.name);
    std::vector<double> x = test_signal(3000);
    std::string path = write_sound(dir + "/a.wav", c.format, 16000, 1, x);
    ASSERT_FALSE(path.empty());

    Read r = read_wav(path);
    ASSERT_NE(r.buf, nullptr);
    EXPECT_EQ(r.channels, 1u);
    EXPECT_EQ(r.rate, 16000u);
    // Asserted rather than expected, so the loop below never reads past the buffer.
    ASSERT_EQ(r.total, x.size());
    int worst = 0;
    for (size_t i = 0; i < x.size(); i++) {
        // For example, x = 0.9 gives 29490.3, which rounds to 29490; the reader's sample may
        // differ from that by at most the tolerance.
        int want = (int)lrint(x[i] * 32767.0);
        worst = std::max(worst, abs(r.buf.get()[i] - want));
    }
    EXPECT_LE(worst, c.tolerance);
}

// The name generator turns each case's name into the test's suffix, such as .../u8.
INSTANTIATE_TEST_SUITE_P(
    Encodings, WavEncodingTest,
    // 8-bit codes scale by 127 x 256, not 32,767; wider integers round down to 16 bits.
    ::testing::Values(EncodingCase{"u8", SF_FORMAT_WAV | SF_FORMAT_PCM_U8, 400},
                      EncodingCase{"pcm16", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1},
                      EncodingCase{"pcm24", SF_FORMAT_WAV | SF_FORMAT_PCM_24, 2},
                      EncodingCase{"pcm32", SF_FORMAT_WAV | SF_FORMAT_PCM_32, 2},
                      EncodingCase{"float", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 1},
                      EncodingCase{"double", SF_FORMAT_WAV | SF_FORMAT_DOUBLE, 1},
                      // The logarithmic codes keep about 4 bits of mantissa near full scale.
                      EncodingCase{"alaw", SF_FORMAT_WAV | SF_FORMAT_ALAW, 1100},
                      EncodingCase{"ulaw", SF_FORMAT_WAV | SF_FORMAT_ULAW, 1100},
                      EncodingCase{"extensible", SF_FORMAT_WAVEX | SF_FORMAT_PCM_16, 1}),
    [](const ::testing::TestParamInfo<EncodingCase> &i) { return std::string(i.param.name); });

TEST(WavReader, StereoIsInterleavedAndCountedOverAllChannels)
{
    std::string dir = temp_dir("wav_stereo");
    // 1000 samples are 500 stereo frames; total counts over all channels, so the expected value is
    // 1000, not 500.
    std::vector<int16_t> s = ramp_samples(2 * 500);
    std::string path = write_wav16(dir + "/s.wav", 44100, 2, s);
    Read r = read_wav(path);
    ASSERT_NE(r.buf, nullptr);
    EXPECT_EQ(r.channels, 2u);
    EXPECT_EQ(r.rate, 44100u);
    ASSERT_EQ(r.total, 1000u);
    EXPECT_EQ(std::vector<int16_t>(r.buf.get(), r.buf.get() + 1000), s);
}

TEST(WavReader, FloatBeyondFullScaleClipsInsteadOfWrapping)
{
    std::string dir = temp_dir("wav_clip");
    std::vector<double> x = {1.5, -2.0, 1.0, -1.0, NAN, 0.5};
    std::string path = write_sound(dir + "/c.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 16000, 1, x);
    ASSERT_FALSE(path.empty());
    Read r = read_wav(path);
    ASSERT_NE(r.buf, nullptr);
    ASSERT_EQ(r.total, 6u);
    // 1.5 and -2.0 clip to ±32767, not -32768, and NaN reads as 0; 0.5 × 32767 = 16383.5 reads as
    // 16384.
    std::vector<int16_t> want = {32767, -32767, 32767, -32767, 0, 16384};
    EXPECT_EQ(std::vector<int16_t>(r.buf.get(), r.buf.get() + 6), want);
}

TEST(WavReader, EmptyWavIsReadNotRefused)
{
    std::string dir = temp_dir("wav_empty");
    // An empty sample vector still gives a file with a header and no samples.
    std::string path = write_wav16(dir + "/e.wav", 16000, 1, {});
    Read r = read_wav(path);
    ASSERT_NE(r.buf, nullptr);
    EXPECT_EQ(r.total, 0u);
    EXPECT_EQ(r.rate, 16000u);
}


// Reads the whole file in 4096-byte pieces until fread returns 0.
std::string file_bytes(const std::string &path)
{
    FILE *f = fopen(path.c_str(), "rb");
    std::string s;
    char b[4096];
    size_t n;
    while ((n = fread(b, 1, sizeof b, f)) > 0)
        s.append(b, n);
    fclose(f);
    return s;
}

TEST(WavReader, StreamedSizePlaceholderReadsToTheEnd)
{
    std::string dir = temp_dir("wav_streamed");
    std::vector<int16_t> s = ramp_samples(700);
    std::string bytes = file_bytes(write_wav16(dir + "/w.wav", 16000, 1, s));
    size_t data = bytes.find("data");
    ASSERT_NE(data, std::string::npos);
    // The chunk's 32-bit size field follows its four-byte tag; filling it with all-one bytes makes
    // the reader read to the file's end, where it must still find exactly the 700 samples.
    bytes.replace(data + 4, 4, "\xff\xff\xff\xff");
    Read r = read_wav(write_file(dir + "/streamed.wav", bytes));
    ASSERT_NE(r.buf, nullptr);
    ASSERT_EQ(r.total, 700u);
    EXPECT_EQ(std::vector<int16_t>(r.buf.get(), r.buf.get() + 700), s);
}

TEST(WavReader, RefusesWhatIsNotAWholeWavFile)
{
    std::string dir = temp_dir("wav_bad");
    std::string good = write_wav16(dir + "/good.wav", 16000, 1, ramp_samples(1000));
    std::string bytes = file_bytes(good);
    std::string aiff =
        write_sound(dir + "/a.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_16, 16000, 1, test_signal(100));
    // A well-formed sound file in another container, so the refusal turns on the format alone.
    ASSERT_FALSE(aiff.empty());

    const char *not_wav = "not a WAV file";
    // For "data cut short", the last 501 bytes go, an odd count, so the data ends mid-sample and
    // 501 bytes short of the size the header declares.
    struct {
        const char *what;
        std::string path;
        const char *why; // the probe's reason
    } cases[] = {
        {"missing file", dir + "/none.wav", not_wav},
        {"empty file", write_file(dir + "/zero.wav", ""), not_wav},
        {"garbage", write_file(dir + "/garbage.wav", std::string(1000, '\x5a')), not_wav},
        {"header cut short", write_file(dir + "/head.wav", bytes.substr(0, 30)), not_wav},
        {"data cut short", write_file(dir + "/data.wav", bytes.substr(0, bytes.size() - 501)),
         "its data chunk is cut short"},
        {"another container", aiff, not_wav},
        {"a directory", dir, not_wav},
    };
    // Each case must fail in the reader and in the probe, with the probe's reason matched as text.
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        Read r = read_wav(c.path);
        EXPECT_EQ(r.buf, nullptr);
        EXPECT_EQ(r.total, 0u);
        // Starts null, so the probe has to set the reason itself.
        const char *why = nullptr;
        // A null info pointer is accepted; only the result and the reason are checked.
        EXPECT_EQ(wav_probe(c.path.c_str(), nullptr, &why), -1);
        EXPECT_STREQ(why, c.why);
    }
    uint32_t ch, fs;
    uint64_t total;
    // A null path is refused by both calls, and wav_probe also takes null for info and reason.
    EXPECT_EQ(drwav_open_and_read_file_s16(nullptr, &ch, &fs, &total), nullptr);
    EXPECT_EQ(wav_probe(nullptr, nullptr, nullptr), -1);
}

TEST(WavReader, ProbeReadsTheHeaderTheReaderWouldFind)
{
    std::string dir = temp_dir("wav_probe");
    std::string path = write_wav16(dir + "/st.wav", 44100, 2, ramp_samples(1000));
    wav_info_t info = {};
    // Preset to a non-null string, so success must clear the reason to null.
    const char *why = "unset";
    ASSERT_EQ(wav_probe(path.c_str(), &info, &why), 0);
    EXPECT_EQ(why, nullptr);
    Read r = read_wav(path);
    ASSERT_NE(r.buf, nullptr);
    EXPECT_EQ(info.channels, r.channels);
    EXPECT_EQ(info.sample_rate, r.rate);
    // Both count samples over all channels: 1000 for 500 stereo frames.
    EXPECT_EQ(info.total_sample_count, r.total);
    EXPECT_EQ(info.total_sample_count, 1000u);
}

} // namespace
