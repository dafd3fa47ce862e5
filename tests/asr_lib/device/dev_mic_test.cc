// The capture source on real ALSA, without sound hardware: ALSA's "file" PCM plugin serves
// capture from a raw file over a "null" slave. The plugin does not signal the end of its
// input, so every test reads no more periods than its file holds.
#include <alsa/asoundlib.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "asr_lib/asr_param.h"
#include "asr_lib/device/asr_dev.h"
#include "asr_lib/device/dev_mic_internal.h"
#include "tests/support/sound_files.h"
#include "tests/support/test_support.h"

using namespace tovik_test;
using ::testing::MatchesRegex;

namespace {

// Stream calls routed through here count the periods read and inject one fault.
int g_readi_calls;
int g_fault_call = -1;             // 1-based readi call that fails, -1 for none
snd_pcm_sframes_t g_fault_result;  // what that call returns instead of reading
int g_prepare_result;              // prepare's result after an injected overrun, 0: ALSA's own
int g_prepare_calls;

snd_pcm_sframes_t counting_readi(snd_pcm_t *pcm, void *buf, snd_pcm_uframes_t n)
{
    if (++g_readi_calls == g_fault_call)
        return g_fault_result;
    return snd_pcm_readi(pcm, buf, n);
}

int counting_prepare(snd_pcm_t *pcm)
{
    g_prepare_calls++;
    return g_prepare_result != 0 ? g_prepare_result : snd_pcm_prepare(pcm);
}

snd_pcm_uframes_t g_forced_period;
int forced_period(const snd_pcm_hw_params_t *, snd_pcm_uframes_t *frames, int *)
{
    *frames = g_forced_period;
    return 0;
}

// Stands in for a device whose smallest period is 10,000 frames: the stream really runs with
// that period, so reads of it come whole from the file plugin.
int long_period_hw_params(snd_pcm_t *pcm, snd_pcm_hw_params_t *params)
{
    snd_pcm_uframes_t period = 10000, buffer = 20000;
    snd_pcm_hw_params_any(pcm, params);
    snd_pcm_hw_params_set_access(pcm, params, SND_PCM_ACCESS_RW_INTERLEAVED);
    snd_pcm_hw_params_set_format(pcm, params, SND_PCM_FORMAT_S16_LE);
    snd_pcm_hw_params_set_channels(pcm, params, 1);
    snd_pcm_hw_params_set_rate(pcm, params, 16000, 0);
    snd_pcm_hw_params_set_buffer_size_near(pcm, params, &buffer);
    snd_pcm_hw_params_set_period_size_near(pcm, params, &period, nullptr);
    return snd_pcm_hw_params(pcm, params);
}

int failing_hw_params(snd_pcm_t *, snd_pcm_hw_params_t *) { return -EINVAL; }
int failing_malloc(snd_pcm_hw_params_t **) { return -ENOMEM; }

mic_alsa_ops_t counting_ops()
{
    return {snd_pcm_hw_params_malloc, snd_pcm_hw_params, snd_pcm_hw_params_get_period_size,
            counting_readi, counting_prepare};
}

std::string file_bytes(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

std::vector<int16_t> slice(const std::vector<int16_t> &v, size_t from, size_t count)
{
    return std::vector<int16_t>(v.begin() + (long)from, v.begin() + (long)(from + count));
}

class MicTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const ::testing::TestInfo *t = ::testing::UnitTest::GetInstance()->current_test_info();
        dir_ = temp_dir(std::string("mic_") + t->name());
        old_cwd_ = std::filesystem::current_path();
        // "micraw.pcm" is written to the working directory: keep it per test.
        std::filesystem::current_path(dir_);
        ts_asr_dbg_flag = 0;
        g_readi_calls = 0;
        g_prepare_calls = 0;
        mic_alsa_ops_t ops = counting_ops();
        mic_set_alsa_ops(&ops);
    }

    void TearDown() override
    {
        {
            StdoutCapture quiet;
            mic_deinit();
        }
        mic_set_alsa_ops(nullptr);
        if (conf_)
            snd_config_delete(conf_);
        ts_asr_dbg_flag = 0;
        std::filesystem::current_path(old_cwd_);
    }

    // A capture PCM "cap" that delivers these samples, then nothing the tests may read.
    void serve(size_t samples)
    {
        file_ = ramp_samples(samples);
        std::string raw = write_raw16(dir_ + "/in.raw", file_);
        std::string text = "pcm.cap { type file slave.pcm \"nul\" file \"/dev/null\" infile \"" +
                           raw + "\" format \"raw\" } pcm.nul { type null }";
        snd_input_t *in = nullptr;
        ASSERT_EQ(snd_config_top(&conf_), 0);
        ASSERT_EQ(snd_input_buffer_open(&in, text.c_str(), (ssize_t)text.size()), 0);
        ASSERT_EQ(snd_config_load(conf_, in), 0);
        snd_input_close(in);
    }

    int32_t open_quietly(const char *name = "cap")
    {
        StdoutCapture quiet;
        return mic_init_conf(name, conf_);
    }

    std::vector<int16_t> read_block(int32_t n, int32_t *result = nullptr)
    {
        std::vector<int16_t> dst((size_t)n, 0x5555);
        int32_t r = mic_read(dst.data(), n);
        if (result)
            *result = r;
        else
            EXPECT_EQ(r, n);
        return dst;
    }

    std::string dir_;
    std::filesystem::path old_cwd_;
    snd_config_t *conf_ = nullptr;
    std::vector<int16_t> file_;
};

TEST_F(MicTest, InitPrintsWhatTheDeviceGranted)
{
    serve(4000);
    StdoutCapture out;
    ASSERT_EQ(mic_init_conf("cap", conf_), 0);
    EXPECT_THAT(out.text(), MatchesRegex("set sample_rate = 16000, real sample_rate = 16000\n"
                                         "max buffer_time:-?[0-9]+\n"
                                         "set period_size = 4000, real period_size = 4000\n"
                                         "sample point per frame: 4000\n"));
    EXPECT_FALSE(std::filesystem::exists("micraw.pcm"));
}

// A granted period of 4,000 frames with blocks of 12,288: 3,712, then 3,424, then 3,136
// samples held back, and the device's samples delivered in order with no gap or repeat.
TEST_F(MicTest, BlocksAreCutFromWholePeriodsWithTheRestHeldBack)
{
    serve(10 * 4000); // the three blocks read exactly ten periods
    ASSERT_EQ(open_quietly(), 0);
    const int32_t n = 12288;
    const int periods_after[] = {4, 7, 10};
    const int32_t held_after[] = {3712, 3424, 3136};
    for (int b = 0; b < 3; b++) {
        SCOPED_TRACE(b);
        std::vector<int16_t> got = read_block(n);
        EXPECT_EQ(got, slice(file_, (size_t)b * n, n));
        EXPECT_EQ(g_readi_calls, periods_after[b]);
        EXPECT_EQ(g_readi_calls * 4000 - (b + 1) * n, held_after[b]);
    }
    StdoutCapture out;
    mic_deinit();
    EXPECT_EQ(out.text(), "pcm dev deinit\n");
}

TEST_F(MicTest, ClearDropsWhatIsHeldBack)
{
    serve(8 * 4000);
    ASSERT_EQ(open_quietly(), 0);
    read_block(12288); // four periods read, 3,712 samples held back
    mic_clear();
    std::vector<int16_t> got = read_block(12288);
    EXPECT_EQ(got, slice(file_, 16000, 12288));
    EXPECT_EQ(g_readi_calls, 8);
}

TEST_F(MicTest, ReadBelowOnePeriodIsRefusedAndKeepsWhatIsHeld)
{
    serve(8 * 4000);
    ASSERT_EQ(open_quietly(), 0);
    read_block(12288);
    for (int32_t n : {3999, 0, -5}) {
        StdoutCapture out;
        int16_t dst[4000];
        EXPECT_EQ(mic_read(dst, n), -1);
        EXPECT_EQ(out.text(), "frame point " + std::to_string(n) + " must > mic frame 4000\n");
    }
    EXPECT_EQ(g_readi_calls, 4);
    EXPECT_EQ(read_block(12288), slice(file_, 12288, 12288));
    // A block of exactly one period is allowed.
    EXPECT_EQ(read_block(4000), slice(file_, 24576, 4000));
}

TEST_F(MicTest, RawCaptureFileFollowsBlocksAndRestartsAtClear)
{
    serve(11 * 4000);
    ts_asr_dbg_flag = ASR_DBG_MICRAW;
    ASSERT_EQ(open_quietly(), 0);
    ASSERT_TRUE(std::filesystem::exists("micraw.pcm"));
    mic_clear(); // the front end clears once at its start
    std::vector<int16_t> delivered;
    {
        StdoutCapture out;
        for (int b = 0; b < 2; b++) {
            std::vector<int16_t> got = read_block(12288);
            delivered.insert(delivered.end(), got.begin(), got.end());
        }
        EXPECT_EQ(out.text(), "..");
    }
    fflush(nullptr);
    EXPECT_EQ(std::filesystem::file_size("micraw.pcm"), 2u * 12288 * 2);

    mic_clear();
    EXPECT_EQ(std::filesystem::file_size("micraw.pcm"), 0u);
    std::vector<int16_t> after_clear;
    {
        StdoutCapture out;
        after_clear = read_block(12288);
        EXPECT_EQ(out.text(), ".");
    }
    {
        StdoutCapture out;
        mic_deinit();
        EXPECT_EQ(out.text(), "pcm dev deinit\n");
    }
    std::string raw = file_bytes("micraw.pcm");
    ASSERT_EQ(raw.size(), 12288u * 2);
    const int16_t *samples = (const int16_t *)raw.data();
    EXPECT_EQ(std::vector<int16_t>(samples, samples + 12288), after_clear);
    EXPECT_EQ(after_clear, slice(file_, 28000, 12288));
}

TEST_F(MicTest, DeinitWithoutAStreamPrintsNothing)
{
    StdoutCapture out;
    mic_deinit();
    mic_deinit();
    EXPECT_EQ(out.text(), "");
    int16_t dst[4000];
    EXPECT_EQ(mic_read(dst, 4000), -1);
}

TEST_F(MicTest, InitFailuresNameTheDeviceAndHoldNothing)
{
    serve(4000);
    const char *dev_line = "set sample_rate = 16000, real sample_rate = 16000\n"
                           "max buffer_time:-?[0-9]+\n"
                           "set period_size = 4000, real period_size = 4000\n";
    struct {
        const char *what;
        const char *name;
        mic_alsa_ops_t ops;
        std::string printed; // regex
    } cases[] = {
        {"no such device", "nosuch", counting_ops(),
         std::string("mic open nosuch failed: ") + snd_strerror(-ENOENT) + "\n"},
        {"parameter object", "cap",
         {failing_malloc, snd_pcm_hw_params, snd_pcm_hw_params_get_period_size, counting_readi,
          counting_prepare},
         std::string("mic cap hw params alloc failed: ") + snd_strerror(-ENOMEM) + "\n"},
        {"configuration refused", "cap",
         {snd_pcm_hw_params_malloc, failing_hw_params, snd_pcm_hw_params_get_period_size,
          counting_readi, counting_prepare},
         dev_line + std::string("mic cap set hw params failed: ") + snd_strerror(-EINVAL) +
             "\n"},
        {"no period", "cap",
         {snd_pcm_hw_params_malloc, snd_pcm_hw_params, forced_period, counting_readi,
          counting_prepare},
         dev_line + std::string("sample point per frame: 0\nmic cap granted no period\n")},
    };
    g_forced_period = 0;
    ts_asr_dbg_flag = ASR_DBG_MICRAW;
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        mic_set_alsa_ops(&c.ops);
        {
            StdoutCapture out;
            EXPECT_NE(mic_init_conf(c.name, conf_), 0);
            EXPECT_THAT(out.text(), MatchesRegex(c.printed));
        }
        StdoutCapture out;
        mic_deinit(); // nothing was left open
        EXPECT_EQ(out.text(), "");
        EXPECT_FALSE(std::filesystem::exists("micraw.pcm"));
    }
}

// A device may grant a period longer than the 8,000 samples a fixed buffer would hold.
TEST_F(MicTest, PeriodAboveEightThousandIsReadWhole)
{
    serve(2 * 10000);
    mic_alsa_ops_t ops = {snd_pcm_hw_params_malloc, long_period_hw_params,
                          snd_pcm_hw_params_get_period_size, counting_readi, counting_prepare};
    mic_set_alsa_ops(&ops);
    {
        StdoutCapture out;
        ASSERT_EQ(mic_init_conf("cap", conf_), 0);
        EXPECT_THAT(out.text(), ::testing::HasSubstr("sample point per frame: 10000\n"));
    }
    EXPECT_EQ(read_block(12288), slice(file_, 0, 12288));
    EXPECT_EQ(g_readi_calls, 2);
    StdoutCapture out;
    int16_t dst[9999];
    EXPECT_EQ(mic_read(dst, 9999), -1);
    EXPECT_EQ(out.text(), "frame point 9999 must > mic frame 10000\n");
}

TEST_F(MicTest, OverrunRecoveredDeliversTheLostPeriodAsSilence)
{
    serve(6 * 4000);
    g_fault_call = 2;
    g_fault_result = -EPIPE;
    ASSERT_EQ(open_quietly(), 0);
    std::vector<int16_t> got;
    {
        StdoutCapture out;
        got = read_block(12288);
        EXPECT_EQ(out.text(), "overrun occurred\n");
    }
    EXPECT_EQ(g_prepare_calls, 1);
    EXPECT_EQ(slice(got, 0, 4000), slice(file_, 0, 4000));
    EXPECT_EQ(slice(got, 4000, 4000), std::vector<int16_t>(4000, 0));
    EXPECT_EQ(slice(got, 8000, 4288), slice(file_, 4000, 4288));
    // The next block carries on with the held-back rest of the fourth period.
    EXPECT_EQ(read_block(12288), slice(file_, 8288, 12288));
}

TEST_F(MicTest, ReadErrorsDropTheBlockAndWhatWasHeld)
{
    struct {
        const char *what;
        snd_pcm_sframes_t fault;
        int prepare;
        std::string printed;
    } cases[] = {
        {"overrun not recovered", -EPIPE, -EIO,
         "overrun occurred\nfailed to recover form overrun\n"},
        {"read error", -EIO, 0, std::string("error from read:") + snd_strerror(-EIO) + "\n"},
        {"short read", 100, 0, "short read, read 100 samples\n"},
        {"empty read", 0, 0, "short read, read 0 samples\n"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        serve(6 * 4000);
        ASSERT_EQ(open_quietly(), 0);
        g_readi_calls = 0;
        g_fault_call = 6; // inside the second block, after 3,712 held samples and one period
        g_fault_result = c.fault;
        g_prepare_result = c.prepare;
        read_block(12288);
        {
            StdoutCapture out;
            int32_t r = 0;
            read_block(12288, &r);
            EXPECT_EQ(r, -1);
            EXPECT_EQ(out.text(), c.printed);
        }
        // Neither the period read before the fault nor the samples held back from the first
        // block survive: the next block starts on the stream's next period.
        g_fault_call = -1;
        EXPECT_EQ(read_block(4000), slice(file_, 5 * 4000, 4000));
        {
            StdoutCapture quiet;
            mic_deinit();
        }
        snd_config_delete(conf_);
        conf_ = nullptr;
    }
}

} // namespace

namespace {

// mic_init itself, through ALSA's global configuration: ALSA_CONFIG_PATH names a file that
// defines the capture PCM. ALSA reads that variable once per process, and each test case
// runs in a process of its own.
TEST_F(MicTest, MicInitOpensByNameFromTheGlobalConfiguration)
{
    file_ = ramp_samples(4 * 4000);
    std::string raw = write_raw16(dir_ + "/in.raw", file_);
    std::string text = "pcm.tovikcap { type file slave.pcm \"tovnul\" file \"/dev/null\" "
                       "infile \"" + raw + "\" format \"raw\" }\npcm.tovnul { type null }\n";
    std::string conf = write_file(dir_ + "/asound.conf", text);
    ASSERT_EQ(setenv("ALSA_CONFIG_PATH", conf.c_str(), 1), 0);
    {
        StdoutCapture out;
        ASSERT_EQ(mic_init("tovikcap"), 0);
        EXPECT_THAT(out.text(), ::testing::HasSubstr("sample point per frame: 4000\n"));
    }
    EXPECT_EQ(read_block(12288), slice(file_, 0, 12288));
    {
        StdoutCapture out;
        mic_deinit();
        EXPECT_EQ(out.text(), "pcm dev deinit\n");
    }
    snd_config_update_free_global();
}

TEST_F(MicTest, BenchCheckReportsTheOpenResult)
{
    if (std::filesystem::exists("/dev/snd/pcmC0D0c"))
        GTEST_SKIP() << "a real capture device would be read";
    StdoutCapture out;
    mic_test();
    EXPECT_THAT(out.text(), ::testing::EndsWith("mic init res=-1\n"));
    EXPECT_EQ(ts_asr_dbg_flag & ASR_DBG_MICRAW, ASR_DBG_MICRAW);
    snd_config_update_free_global();
}

} // namespace
