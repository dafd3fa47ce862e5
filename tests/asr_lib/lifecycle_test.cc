// The engine's whole life, over and over: open on a WAV file, add and remove every decoder
// (refused starts among them), run blocks, clear and close, 1,000 times. Whatever one cycle
// takes it must give back: the sanitizer tree's leak check sees what is lost for good, and
// the resident size shows what is kept and piles up.
#include <fcntl.h>
#include <malloc.h>
#include <stdio.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "asr_lib/am/am_vocab.h"
#include "asr_lib/ts_asr.h"
#include "tests/asr_lib/decoder/wfst/wfst_test_util.h"
#include "tests/support/test_support.h"
#include "tools/tone_model.h"

// Freed memory goes straight back to the allocator, so the resident size measures the
// engine rather than AddressSanitizer's quarantine of freed blocks (a no-op without it).
extern "C" const char *__asan_default_options() { return "quarantine_size_mb=0"; }

namespace {

const int kCycles = 1000;
const int kSettleCycles = 10;     // caches, the allocator's pools and lazy set-up are warm
const long kAllowedGrowth = 1 << 20;

// Resident memory with the allocator's free pages handed back first: what the heap keeps
// free for later depends on the order of earlier frees, what is live does not.
long resident_bytes()
{
    malloc_trim(0);
    long pages = 0, resident = 0;
    FILE *f = fopen("/proc/self/statm", "r");
    if (!f)
        return -1;
    if (fscanf(f, "%ld %ld", &pages, &resident) != 2)
        resident = -1;
    fclose(f);
    return resident < 0 ? -1 : resident * sysconf(_SC_PAGESIZE);
}

// Sends standard output to /dev/null while it lives: every open prints its load lines.
class QuietStdout {
public:
    QuietStdout()
    {
        fflush(stdout);
        saved_ = dup(STDOUT_FILENO);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        close(null);
    }
    ~QuietStdout()
    {
        fflush(stdout);
        dup2(saved_, STDOUT_FILENO);
        close(saved_);
    }

private:
    int saved_;
};

int g_calls;
int32_t count_call(void *, int32_t)
{
    g_calls++;
    return 0;
}

// One cycle should cost little: a window of 64 mel frames (blocks of 4 output frames) and a
// model of the smaller vocabulary that averages each output frame's mel bytes and weighs the
// average once per class (3 KB of weights).
void write_small_model(const std::string &prefix)
{
    const int classes = AM_PNY_VOCAB_CNT;
    const std::string n = std::to_string(classes);
    tovik_test::write_file(prefix + ".param",
                           "7767517\n5 5\n"
                           "Input in 0 1 the_inputs_blob 0=80 1=64 2=1\n"
                           "Pooling mean 1 1 the_inputs_blob mean 0=1 1=80 11=8 2=80 12=8\n"
                           "Convolution classes 1 1 mean scores 0=" + n + " 1=1 5=1 6=" + n + "\n"
                           "Reshape rows 1 1 scores rows 0=8 1=" + n + "\n"
                           "Permute frames 1 1 rows FC_bn_blob 0=1\n");
    std::vector<float> weights(1 + 2 * classes, 0.0f); // fp32 tag, weights, biases
    for (int k = 0; k < classes; k++)
        weights[1 + k] = 0.05f * (float)(k % 11);
    weights[1 + classes + classes - 1] = 20.0f; // silence reads as the blank class
    tovik_test::write_file(prefix + ".bin",
                           std::string((const char *)weights.data(), weights.size() * 4));
}

struct DecoderStart {
    int32_t type;
    void *args;     // a record the start accepts
    bool refusable; // the raw decoder takes any record
    void *refused;  // a record it refuses
};

TEST(Lifecycle, ThousandCyclesGiveBackWhatTheyTake)
{
    const std::string dir = tovik_test::temp_dir("lifecycle");
    const std::string model = dir + "/am", wav = dir + "/in.wav";
    write_small_model(model);
    ASSERT_TRUE(tone_model::write_wav(
        wav, tone_model::tone_samples({{0, 200}, {700, 300}, {2000, 300}, {0, 200}})));

    decoder_dig_args_t dig = {640};
    const char *kw_ok[] = {"ni hao", "hao"};
    const char *kw_bad[] = {"ni xx"};
    const float gates[] = {0.3f, 0.5f};
    decoder_kws_args_t kws = {kw_ok, gates, 2, 0};
    decoder_kws_args_t kws_bad = {kw_bad, gates, 1, 1};
    const std::string gdir = wfst_test::plain_dir("lifecycle");
    const wfst_test::GraphFiles g = wfst_test::write_graph(gdir, "g", "0 1 2 1\n1 0 0 0\n0\n");
    const std::string phones = tovik_test::write_file(gdir + "/phones.txt", "<eps>\nsil\nni\n");
    const std::string words = tovik_test::write_file(gdir + "/words.txt", "<eps>\nw\n");
    decoder_wfst_args_t wfst = {g.sfst.c_str(), g.sym.c_str(), phones.c_str(), words.c_str(),
                                8.0f, 10.0f, 0.5f, 0};
    decoder_wfst_args_t wfst_bad = wfst;
    wfst_bad.words_txt = "nowhere/words.txt";
    const DecoderStart starts[] = {
        {DECODER_TYPE_RAW, nullptr, false, nullptr},
        {DECODER_TYPE_DIG, &dig, true, nullptr},
        {DECODER_TYPE_WFST, &wfst, true, &wfst_bad},
        {DECODER_TYPE_KWS, &kws, true, &kws_bad},
    };
    const char *similar[] = {"hao", "ao"};

    long settled = -1;
    int blocks = 0;
    g_calls = 0;
    {
        QuietStdout quiet;
        for (int cycle = 1; cycle <= kCycles; cycle++) {
            asr_args_t args = {model.c_str(), 64, 2, 2, 1, cycle % 2};
            ASSERT_EQ(ts_asr_init(ASR_DEV_WAV, wav.c_str(), &args, 0), 0) << cycle;
            for (const DecoderStart &d : starts)
                ASSERT_EQ(ts_asr_decoder_cfg(d.type, count_call, d.args, 1), 0) << d.type;
            ASSERT_EQ(ts_asr_kws_reg_similar("hao", similar, 2), 0);
            blocks += ts_asr_run(2);
            ts_asr_clear();
            blocks += ts_asr_run(1);
            // Each decoder removed on its own, then a start that is refused.
            for (const DecoderStart &d : starts) {
                ASSERT_EQ(ts_asr_decoder_cfg(d.type, nullptr, nullptr, 0), 0);
                if (d.refusable) {
                    ASSERT_NE(ts_asr_decoder_cfg(d.type, count_call, d.refused, 1), 0) << d.type;
                }
            }
            blocks += ts_asr_run(1);
            // Half the cycles leave their decoders to the close.
            if (cycle % 2 == 0) {
                for (const DecoderStart &d : starts)
                    ASSERT_EQ(ts_asr_decoder_cfg(d.type, count_call, d.args, 1), 0);
            }
            ts_asr_deinit();
            if (cycle == kSettleCycles)
                settled = resident_bytes();
        }
    }
    const long last = resident_bytes();
    ASSERT_GT(settled, 0);
    EXPECT_LE(last - settled, kAllowedGrowth)
        << "resident after cycle " << kSettleCycles << ": " << settled << " bytes, after cycle "
        << kCycles << ": " << last;
    // Every cycle ran its four blocks, and the decoders called back in the three before the
    // removals (the large-vocabulary decoder only while its search holds a path).
    EXPECT_EQ(blocks, 4 * kCycles);
    EXPECT_GE(g_calls, 3 * 3 * kCycles);
    EXPECT_LE(g_calls, 4 * 3 * kCycles);
    std::filesystem::remove_all(gdir);
}

} // namespace
