/*
 * Tests the audio front end (pp_init, pp_get, pp_clear, pp_deinit) over a fake source that serves
 * a fixed synthetic signal from memory and records every call made to it. The fixture derives the
 * geometry with cal_asr_param, which fills the global asrp that both the front end and the checks
 * read, then resets the fake and opens. Each returned mel window is compared frame by frame with
 * mel_compute applied directly to one continuous stream: zeros for the cleared kept part, then the
 * signal, then zero padding. The fake, asrp, ts_asr_dbg_flag and pp_fw are process globals shared
 * by every test.
 */
#include "asr_lib/preprocess/pp.h"

#include <gtest/gtest.h>
#include <math.h>
#include <string.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "asr_lib/asr_param.h"
#include "asr_lib/preprocess/agc.h"
#include "asr_lib/preprocess/mel.h"
#include "tests/support/test_support.h"

// The front end's debug file handle; DebugFileMicPcm checks whether a close leaves it open or sets
// it back to null.
extern "C" FILE *pp_fw;

namespace {

using Samples = std::vector<int16_t>;
using Frame = std::vector<uint8_t>;

// A caller-made source over samples in memory, keeping count of what the front end asks.
struct Fake {
    Samples signal;
    // Index of the next unread sample in signal; fake_clear rewinds it to 0, so after a clear the
    // source replays the signal from its start.
    size_t pos = 0;
    // Returned by init; a nonzero value lets FailedSourceStartTakesNothing see pp_init pass it
    // back unchanged.
    int32_t init_result = 0;
    int32_t forced_read = 1; // a value <= 0 is returned by every read instead of samples
    int inits = 0, clears = 0, deinits = 0;
    // The n of each read in call order; with 192 input frames and strips of 6 every entry is
    // 12288, one read per block.
    std::vector<int32_t> read_sizes;
};
Fake g_fake;

int32_t fake_init(const char *) { return g_fake.inits++, g_fake.init_result; }
void fake_clear() { g_fake.clears++, g_fake.pos = 0; }
void fake_deinit() { g_fake.deinits++; }
int32_t fake_read(int16_t *dst, int32_t n)
{
    g_fake.read_sizes.push_back(n);
    if (g_fake.forced_read <= 0)
        return g_fake.forced_read;
    // When fewer than n samples remain, the tail of dst is zeroed and only the delivered count
    // returned, e.g. 100 left and n 12288 gives 100 with 12188 zeros after them; once nothing is
    // left it returns 0, which pp_get treats as the end of the source.
    size_t rest = g_fake.signal.size() - g_fake.pos;
    if (rest == 0)
        return 0;
    size_t got = std::min(rest, (size_t)n);
    memcpy(dst, g_fake.signal.data() + g_fake.pos, got * sizeof(int16_t));
    memset(dst + got, 0, (n - got) * sizeof(int16_t));
    g_fake.pos += got;
    return (int32_t)got;
}
asr_dev_t fake_dev = {fake_init, fake_read, fake_clear, fake_deinit};

// Deterministic 16 kHz test signal: tones at 210 and 1900 Hz under an envelope between 0.2 and
// 1.0, plus noise from a linear congruential generator seeded with 99, so every call with the same
// n yields the same samples. Peaks stay near 4000 + 900 + 300 = 5200, well within int16.
Samples speechlike(size_t n)
{
    Samples x(n);
    uint32_t seed = 99;
    for (size_t i = 0; i < n; i++) {
        seed = seed * 1664525u + 1013904223u;
        double env = 0.2 + 0.8 * fabs(sin(2 * M_PI * 1.3 * i / 16000.0));
        double v = env * (4000 * sin(2 * M_PI * 210.0 * i / 16000.0) +
                          900 * sin(2 * M_PI * 1900.0 * i / 16000.0)) +
                   (double)((seed >> 8) % 601) - 300;
        x[i] = (int16_t)lrint(v);
    }
    return x;
}

// One 80-byte mel frame from the 512 samples at frame, with prev the sample just before them,
// which the checks compare against the front end's frames.
Frame mel_of(const int16_t *frame, int16_t prev)
{
    Frame out(80);
    mel_compute(frame, out.data(), prev);
    return out;
}

// Copies frame f out of a window stored as consecutive 80-byte frames.
Frame window_frame(const uint8_t *mel, int f) { return Frame(mel + 80 * f, mel + 80 * f + 80); }

class FrontEnd : public ::testing::Test {
protected:
    void open(int32_t in_len, int32_t strip_l, int32_t strip_r, int32_t agc, size_t blocks)
    {
        // cal_asr_param derives hop_samples, keep_samples, win_samples and valid_frames from these
        // arguments into the global asrp.
        asr_args_t args = {"model", in_len, strip_l, strip_r, 2, agc};
        cal_asr_param(&args);
        // Reset before pp_init, which calls the fake's init and clear, so the counters start from
        // this open.
        g_fake = Fake();
        // Exactly blocks full reads of signal, so the read after the last block finds nothing.
        g_fake.signal = speechlike(blocks * asrp.hop_samples);
        ASSERT_EQ(pp_init(&fake_dev, "fake"), 0);
        // One long signal as the windows see it: the cleared kept part, then the source.
        stream_.assign(asrp.keep_samples, 0);
        stream_.insert(stream_.end(), g_fake.signal.begin(), g_fake.signal.end());
        // Padding of win_samples zeros lets expected() take a full 512-sample frame near the end
        // of the signal, matching the zeros fake_read supplies past its end.
        stream_.resize(stream_.size() + asrp.win_samples, 0);
    }
    void TearDown() override { pp_deinit(); }

    // Mel frame g of the unbroken stream: 128 samples apart, each with the sample before it.
    Frame expected(long g, int16_t first_prev = 0)
    {
        // With strips 6 and 6 frame g starts at 12 * 1024 + 128 * g = 12288 + 128g; first_prev
        // stands in for the sample before frame 0, which is 0 after an open and the carried sample
        // after a clear.
        size_t at = (size_t)(asrp.strip_l + asrp.strip_r) * 1024 + 128 * g;
        return mel_of(stream_.data() + at, g == 0 ? first_prev : stream_[at - 1]);
    }

    // The whole mel window after block b (0-based) of an unbroken run from the open.
    void expect_window(const uint8_t *mel, long b)
    {
        // For 192 input frames with strips 6 and 6, kept and fresh are both 96, so window frame i
        // after block b is global frame b * 96 + i - 96: block 0 shows zeros in frames 0 to 95 and
        // global frames 0 to 95 after them, and block 1 starts with those same global frames.
        int kept = 8 * (asrp.strip_l + asrp.strip_r), fresh = 8 * asrp.valid_frames;
        for (int i = 0; i < asrp.model_in_len; i++) {
            long g = b * fresh + i - kept;
            // Frames before the stream start are zero, and so are frames past kept + fresh, e.g.
            // frames 192 to 195 when the input length is 196 and only 96 + 96 frames are filled.
            Frame want = (g < 0 || i >= kept + fresh) ? Frame(80, 0) : expected(g);
            ASSERT_EQ(window_frame(mel, i), want) << "block " << b << ", mel frame " << i;
        }
    }

    Samples stream_;
};

// Runs each test twice, with gain control off (0) and on (1), passed as the last asr_args_t field.
class FrontEndAgc : public FrontEnd, public ::testing::WithParamInterface<int32_t> {};

TEST_P(FrontEndAgc, BlocksCutOneLongSignalEvery128Samples)
{
    open(192, 6, 6, GetParam(), 4);
    EXPECT_EQ(agc_flag, GetParam());
    for (long b = 0; b < 4; b++) {
        uint8_t *mel = pp_get();
        ASSERT_NE(mel, nullptr);
        expect_window(mel, b);
    }
    // Four blocks, four reads of exactly 96 * 128 = 12288 samples: one read per pp_get.
    EXPECT_EQ(g_fake.read_sizes, std::vector<int32_t>(4, 12288));
}

INSTANTIATE_TEST_SUITE_P(AgcOffOn, FrontEndAgc, ::testing::Values(0, 1));

TEST_F(FrontEnd, FirstBlockAfterOpenStartsFromZeros)
{
    open(192, 6, 6, 0, 1);
    // pp_init clears the source once.
    EXPECT_EQ(g_fake.clears, 1);
    uint8_t *mel = pp_get();
    ASSERT_NE(mel, nullptr);
    // After an open the kept part is cleared, so the first 96 frames of the first window are zero.
    for (int f = 0; f < 96; f++)
        ASSERT_EQ(window_frame(mel, f), Frame(80, 0)) << f;
    // New frames 0, 1, 2 begin with 384, 256 and 128 samples nobody has read yet.
    const Samples &x = g_fake.signal;
    for (int j = 0; j < 3; j++) {
        // Frame j takes 384 - 128j zeros, then 128 + 128j signal samples, 512 in all; for j 1 and
        // 2 frame[127] still lies in the zeros, matching the zero sample before the frame.
        Samples frame(384 - 128 * j, 0);
        frame.insert(frame.end(), x.begin(), x.begin() + (512 - frame.size()));
        EXPECT_EQ(window_frame(mel, 96 + j), mel_of(frame.data(), j == 0 ? 0 : frame[127]))
            << j;
    }
    // The last new frame ends at the last sample read.
    EXPECT_EQ(window_frame(mel, 191), mel_of(x.data() + 12288 - 512, x[12288 - 513]));
}

TEST_F(FrontEnd, ClearEmptiesWindowsButKeepsThePreviousSample)
{
    open(192, 6, 6, 0, 3);
    ASSERT_NE(pp_get(), nullptr);
    ASSERT_NE(pp_get(), nullptr);
    // The sample before the frame that would have come next: 384 read samples still wait.
    int16_t last = stream_[12288 + 12288 + 12287];
    // A nonzero value lets the next checks tell the carried sample from a reset one.
    ASSERT_NE(last, 0);
    pp_clear();
    // One clear from pp_init and one from pp_clear; the source is rewound, so the next block
    // replays the signal from sample 0.
    EXPECT_EQ(g_fake.clears, 2);
    EXPECT_EQ(g_fake.pos, 0u);

    uint8_t *mel = pp_get();
    ASSERT_NE(mel, nullptr);
    for (int f = 0; f < 96; f++)
        ASSERT_EQ(window_frame(mel, f), Frame(80, 0)) << f;
    // The first frame after the reset takes its previous sample from before it.
    EXPECT_EQ(window_frame(mel, 96), expected(0, last));
    EXPECT_NE(window_frame(mel, 96), expected(0, 0));
    // Frames after the first take their previous sample from the replayed signal, so they equal
    // the frames of a fresh open.
    for (int f = 97; f < 192; f++)
        ASSERT_EQ(window_frame(mel, f), expected(f - 96)) << f;
}

TEST_F(FrontEnd, SourceThatDeliversNothingEndsTheBlock)
{
    // A zero result and negative results alike end the block.
    for (int32_t result : {0, -1, -7}) {
        open(192, 6, 6, 0, 1);
        g_fake.forced_read = result;
        tovik_test::StdoutCapture cap;
        EXPECT_EQ(pp_get(), nullptr) << result;
        EXPECT_EQ(cap.text(), "read device error or runout!\n") << result;
        // Closed each round so the next open starts the source anew.
        pp_deinit();
    }
}

TEST_F(FrontEnd, RunOutLeavesTheMelWindowAlone)
{
    open(192, 6, 6, 0, 1);
    uint8_t *mel = pp_get();
    ASSERT_NE(mel, nullptr);
    // The window is copied by value, since mel points into the front end's own buffer.
    Frame before(mel, mel + 192 * 80);
    tovik_test::StdoutCapture cap;
    EXPECT_EQ(pp_get(), nullptr);
    EXPECT_EQ(cap.text(), "read device error or runout!\n");
    // The failed read leaves the previous window's frames in place.
    EXPECT_EQ(Frame(mel, mel + 192 * 80), before);
}

TEST_F(FrontEnd, InputLengthNotAMultipleOfEightLeavesTheLastFramesZero)
{
    // expect_window still counts 96 kept and 96 fresh frames here, so window frames 192 to 195 are
    // expected to stay zero.
    open(196, 6, 6, 0, 3);
    for (long b = 0; b < 3; b++) {
        uint8_t *mel = pp_get();
        ASSERT_NE(mel, nullptr);
        expect_window(mel, b); // frames 192 to 195 included: always zero
    }
}

TEST_F(FrontEnd, WithoutStripsTheBlockGainControlReachesTheFirstFrames)
{
    // Without strips and with 200 input frames all 200 frames are fresh: each block reads 25600
    // samples and the window spans 200 * 128 + 384 = 25984 samples.
    open(200, 0, 0, 0, 2);
    for (long b = 0; b < 2; b++) {
        uint8_t *mel = pp_get();
        ASSERT_NE(mel, nullptr);
        // This block's window, and the copy that is analysed: its first 512 samples levelled.
        Samples copy(stream_.begin() + b * 25600, stream_.begin() + b * 25600 + 25984);
        Samples plain = copy;
        // The same gain call the front end applies to the first 512 samples of the window gives
        // the frames to expect.
        ASSERT_EQ(agcProcess(copy.data(), 16000, 512, 2), 1);
        // Frame 0's previous sample comes from before the window and is not levelled.
        int16_t first_prev = b == 0 ? 0 : stream_[b * 25600 - 1];
        int changed = 0;
        for (int j = 0; j < 200; j++) {
            Frame want = mel_of(copy.data() + 128 * j, j == 0 ? first_prev : copy[128 * j - 1]);
            ASSERT_EQ(window_frame(mel, j), want) << "block " << b << ", frame " << j;
            Frame unlevelled =
                mel_of(plain.data() + 128 * j, j == 0 ? first_prev : plain[128 * j - 1]);
            // Frames 0 to 3 overlap the levelled samples 0 to 511, and frame 4 starts at 512 but
            // takes copy[511] as its previous sample, so only from frame 5 on must levelled and
            // plain frames agree.
            if (j >= 5) {
                ASSERT_EQ(want, unlevelled) << j;
            }
            changed += want != unlevelled;
        }
        EXPECT_GT(changed, 0) << "the levelled samples did not reach the analysis";
    }
}

TEST_F(FrontEnd, TimingLinesOnlyWithTheirBit)
{
    open(192, 6, 6, 0, 2);
    {
        tovik_test::StdoutCapture cap;
        ASSERT_NE(pp_get(), nullptr);
        // Without the timing bit pp_get prints nothing.
        EXPECT_EQ(cap.text(), "");
    }
    ts_asr_dbg_flag = ASR_DBG_PP_TIME;
    tovik_test::StdoutCapture cap;
    ASSERT_NE(pp_get(), nullptr);
    std::string out = cap.text();
    ts_asr_dbg_flag = 0;
    // "%s use %.3f ms\n" for each label, in this order.
    size_t at = 0;
    for (const char *label : {"AGC", "CAL_MEL"}) {
        std::string head = std::string(label) + " use ";
        ASSERT_EQ(out.compare(at, head.size(), head), 0) << out;
        size_t end = out.find(" ms\n", at);
        ASSERT_NE(end, std::string::npos) << out;
        std::string num = out.substr(at + head.size(), end - at - head.size());
        size_t dot = num.find('.');
        // Each value must be digits, a dot with at least one digit before it, and exactly three
        // digits after it, as %.3f prints.
        EXPECT_TRUE(dot != std::string::npos && dot > 0 && num.size() == dot + 4 &&
                    num.find_first_not_of("0123456789.") == std::string::npos)
            << out;
        // Skip past " ms\n" to the next label.
        at = end + 4;
    }
    // Nothing follows the two lines.
    EXPECT_EQ(at, out.size()) << out;
}

TEST_F(FrontEnd, DebugFileMicPcm)
{
    std::string dir = tovik_test::temp_dir("pp_mic_pcm");
    std::string here = std::filesystem::current_path();
    // mic.pcm is made in the working directory, so the test works in a temporary one and returns
    // afterwards.
    ASSERT_EQ(chdir(dir.c_str()), 0);

    ts_asr_dbg_flag = ASR_DBG_MICPCM;
    open(192, 6, 6, 0, 1);
    EXPECT_TRUE(std::filesystem::exists("mic.pcm"));
    ASSERT_NE(pp_get(), nullptr);
    pp_deinit();
    EXPECT_NE(pp_fw, nullptr) << "with 0x02 alone the file stays open";
    // Created at the open, the file is still empty after one block and a close.
    EXPECT_EQ(std::filesystem::file_size("mic.pcm"), 0u);

    // With 0x01 as well, a clear makes the file anew and the close closes it.
    ts_asr_dbg_flag = ASR_DBG_MICPCM | ASR_DBG_MICRAW;
    open(192, 6, 6, 0, 1);
    // Removed so its reappearance shows that pp_clear creates it again.
    std::filesystem::remove("mic.pcm");
    pp_clear();
    EXPECT_TRUE(std::filesystem::exists("mic.pcm"));
    pp_deinit();
    EXPECT_EQ(pp_fw, nullptr);

    ts_asr_dbg_flag = 0;
    ASSERT_EQ(chdir(here.c_str()), 0);
}

TEST_F(FrontEnd, FailedSourceStartTakesNothing)
{
    // Set up by hand because open() asserts that pp_init succeeds.
    asr_args_t args = {"model", 192, 6, 6, 2, 1};
    cal_asr_param(&args);
    g_fake = Fake();
    g_fake.init_result = 7;
    // The source's nonzero init result comes back from pp_init, and clear is not called.
    EXPECT_EQ(pp_init(&fake_dev, "fake"), 7);
    EXPECT_EQ(g_fake.inits, 1);
    EXPECT_EQ(g_fake.clears, 0);
    tovik_test::StdoutCapture cap;
    // With no started source, pp_get prints the run-out line without calling read.
    EXPECT_EQ(pp_get(), nullptr);
    EXPECT_EQ(cap.text(), "read device error or runout!\n");
    EXPECT_TRUE(g_fake.read_sizes.empty());
    pp_deinit();
    EXPECT_EQ(g_fake.deinits, 0) << "a source whose start failed is not closed";
}

TEST_F(FrontEnd, CloseReleasesTheSourceOnce)
{
    open(192, 6, 6, 0, 1);
    pp_deinit();
    pp_deinit(); // the engine closes again after a failed change of source
    EXPECT_EQ(g_fake.deinits, 1);
    // After the close pp_clear no longer reaches the source.
    pp_clear();
    EXPECT_EQ(g_fake.clears, 1) << "a closed front end has no source to reset";
    tovik_test::StdoutCapture cap;
    EXPECT_EQ(pp_get(), nullptr);
    EXPECT_EQ(cap.text(), "read device error or runout!\n");
}

TEST_F(FrontEnd, GeometryWithoutAValidFrameIsRefused)
{
    struct Case {
        int32_t in_len, strip_l, strip_r;
    } cases[] = {{96, 6, 6},         {192, 12, 12},       {192, -1, 6},
                 {192, 6, -2},       {7, 0, 0},           {0, 0, 0},
                 {INT32_MAX, 0, 0},  {16777213, 0, 0},    {192, INT32_MAX, INT32_MAX},
                 {192, INT32_MIN, 0}};
    // Each geometry is refused before the source's init is called: 96 with strips 6 and 6, or 192
    // with strips 12 and 12, leaves no fresh frame, and negative strips, lengths below 8 and
    // values near the int32 limits are refused as well.
    for (const Case &c : cases) {
        asr_args_t args = {"model", c.in_len, c.strip_l, c.strip_r, 2, 0};
        cal_asr_param(&args);
        g_fake = Fake();
        EXPECT_NE(pp_init(&fake_dev, "fake"), 0) << c.in_len << "/" << c.strip_l << "/" << c.strip_r;
        EXPECT_EQ(g_fake.inits, 0);
    }
}

TEST_F(FrontEnd, GeometryEditedAfterDerivationIsRefused)
{
    asr_args_t args = {"model", 192, 6, 6, 2, 0};
    cal_asr_param(&args);
    asrp.keep_samples = -1664; // would slide the window by a negative count
    g_fake = Fake();
    // pp_init checks the derived fields as well, and refuses before init.
    EXPECT_NE(pp_init(&fake_dev, "fake"), 0);
    EXPECT_EQ(g_fake.inits, 0);
}

} // namespace
