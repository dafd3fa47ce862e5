#include <gtest/gtest.h>
#include <math.h>
#include <sndfile.h>

#include <string>
#include <vector>

#include "asr_lib/device/asr_dev.h"
#include "tests/support/sound_files.h"
#include "tests/support/test_support.h"

using namespace tovik_test;

namespace {

const char kRefused[] = "open wav failed or fs,ch error!\n";

TEST(WavSource, RefusesOtherRatesChannelsAndBrokenFiles)
{
    std::string dir = temp_dir("wav_refuse");
    std::string good = write_wav16(dir + "/good.wav", 16000, 1, ramp_samples(4000));
    std::string bytes;
    {
        FILE *f = fopen(good.c_str(), "rb");
        bytes.resize(10000);
        bytes.resize(fread(&bytes[0], 1, bytes.size(), f));
        fclose(f);
    }
    struct {
        const char *what;
        std::string path;
    } cases[] = {
        {"44.1 kHz", write_wav16(dir + "/fs.wav", 44100, 1, ramp_samples(4000))},
        {"stereo", write_wav16(dir + "/st.wav", 16000, 2, ramp_samples(4000))},
        {"truncated header", write_file(dir + "/th.wav", bytes.substr(0, 40))},
        {"truncated data", write_file(dir + "/td.wav", bytes.substr(0, 4000))},
        {"garbage", write_file(dir + "/g.wav", std::string(3000, '\x13'))},
        {"missing", dir + "/none.wav"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        StdoutCapture out;
        EXPECT_EQ(wav_init(c.path.c_str()), -1);
        EXPECT_EQ(out.text(), kRefused);
        // Nothing held: reads give nothing, and deinit has nothing to release.
        int16_t dst[16] = {0};
        EXPECT_EQ(wav_read(dst, 16), 0);
    }
}

TEST(WavSource, RefusalAfterAGoodFileDropsTheOldSamples)
{
    std::string dir = temp_dir("wav_refuse_after");
    std::string good = write_wav16(dir + "/good.wav", 16000, 1, ramp_samples(4000));
    std::string bad = write_wav16(dir + "/bad.wav", 8000, 1, ramp_samples(4000));
    ASSERT_EQ(wav_init(good.c_str()), 0);
    StdoutCapture out;
    EXPECT_EQ(wav_init(bad.c_str()), -1);
    int16_t dst[16];
    EXPECT_EQ(wav_read(dst, 16), 0);
}

TEST(WavSource, AcceptsOtherEncodingsThroughConversion)
{
    std::string dir = temp_dir("wav_conv");
    std::vector<double> x(1000);
    for (size_t i = 0; i < x.size(); i++)
        x[i] = 0.5 * sin((double)i * 0.05);
    for (int fmt : {SF_FORMAT_WAV | SF_FORMAT_FLOAT, SF_FORMAT_WAV | SF_FORMAT_PCM_24}) {
        SCOPED_TRACE(fmt);
        std::string path = write_sound(dir + "/x" + std::to_string(fmt) + ".wav", fmt, 16000, 1, x);
        ASSERT_FALSE(path.empty());
        StdoutCapture out;
        ASSERT_EQ(wav_init(path.c_str()), 0);
        EXPECT_EQ(out.text(), "");
        std::vector<int16_t> dst(1024, 99);
        ASSERT_EQ(wav_read(dst.data(), 1024), 1000);
        EXPECT_NEAR(dst[31], lrint(x[31] * 32767), 2);
        EXPECT_NEAR(dst[999], lrint(x[999] * 32767), 2);
        EXPECT_EQ(dst[1000], 0);
        wav_deinit();
    }
}

TEST(WavSource, PrinterListsEveryHundredTwentyEighthSample)
{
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
