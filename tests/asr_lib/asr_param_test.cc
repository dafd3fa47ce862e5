/*
 * Checks how cal_asr_param turns the model input length and the two frame strips into the shared
 * asrp record, and how asr_geometry_error judges that record. A parameterised table fixes the
 * derived geometry for three inputs, and a limit table covers int32 extremes. Further tests show
 * the int32 wrap kept in out-of-range fields and the refusal of a record edited after derivation.
 * The time helpers are checked too: microsecond differences between two timespecs, and the timing
 * line printed to stdout.
 */
#include "asr_lib/asr_param.h"

#include <gtest/gtest.h>
#include <stdint.h>

#include "tests/support/test_support.h"

namespace {

struct GeometryCase {
    int32_t model_in_len, strip_l, strip_r;
    int32_t out_frames, valid_frames, win_samples, hop_samples, keep_samples;
};

class GeometryTest : public ::testing::TestWithParam<GeometryCase> {};

TEST_P(GeometryTest, DerivesBlockGeometry)
{
    const GeometryCase &g = GetParam();
    // Initializer order is model name, input length, left strip, right strip, phone type, agc.
    asr_args_t args = {"model", g.model_in_len, g.strip_l, g.strip_r, 2, 1};
    // Set beforehand so the check below shows that derivation resets vocab_cnt to -1.
    asrp.vocab_cnt = 1250;
    cal_asr_param(&args);
    EXPECT_STREQ(asrp.model_name, "model");
    EXPECT_EQ(asrp.phone_type, 2);
    EXPECT_EQ(asrp.agc, 1);
    EXPECT_EQ(asrp.vocab_cnt, -1);
    EXPECT_EQ(asrp.out_frames, g.out_frames);
    EXPECT_EQ(asrp.valid_frames, g.valid_frames);
    EXPECT_EQ(asrp.win_samples, g.win_samples);
    EXPECT_EQ(asrp.hop_samples, g.hop_samples);
    EXPECT_EQ(asrp.keep_samples, g.keep_samples);
}

// The table fits out_frames = model_in_len / 8 rounded down (196 gives 24) and valid = out -
// strip_l - strip_r. It also fits win = 128 x model_in_len + 384, hop = 1024 x valid and keep =
// win - hop; for 192 that is 24960 - 12288 = 12672.
INSTANTIATE_TEST_SUITE_P(Table, GeometryTest,
                         ::testing::Values(GeometryCase{192, 6, 6, 24, 12, 24960, 12288, 12672},
                                           GeometryCase{196, 6, 6, 24, 12, 25472, 12288, 12672},
                                           GeometryCase{200, 0, 0, 25, 25, 25984, 25600, 384}),
                         [](const ::testing::TestParamInfo<GeometryCase> &i) {
                             // Names each case len<in>_strips<l>_<r>; names must be unique, so a
                             // new case needs a triple not yet listed.
                             return "len" + std::to_string(i.param.model_in_len) + "_strips" +
                                    std::to_string(i.param.strip_l) + "_" +
                                    std::to_string(i.param.strip_r);
                         });

struct LimitCase {
    int32_t model_in_len, strip_l, strip_r;
    const char *why; // nullptr: the geometry works
};

// Every int32 triple derives without overflow (the sanitizer tree aborts on one) and the
// check names what cannot work.
TEST(AsrParam, GeometryLimitsHoldForEveryInt32Input)
{
    // 16777212 x 128 + 384 = 2,147,483,520 fits in int32, while one more gives 2,147,483,648, one
    // past INT32_MAX. Strips adding up to out_frames or more leave no valid frame: 12 + 12 against
    // 24.
    const LimitCase cases[] = {
        {192, 6, 6, nullptr},
        {8, 0, 0, nullptr},
        {16777212, 0, 0, nullptr}, // the largest window int32 can count: 2,147,483,520
        {16777213, 0, 0, "model_in_len too large"},
        {INT32_MAX, 0, 0, "model_in_len too large"},
        {INT32_MAX, INT32_MAX, INT32_MAX, "model_in_len too large"},
        {7, 0, 0, "model_in_len below 8"},
        {INT32_MIN, 0, 0, "model_in_len below 8"},
        {192, -1, 6, "negative strip"},
        {192, 6, INT32_MIN, "negative strip"},
        {192, INT32_MIN, INT32_MIN, "negative strip"},
        {192, 12, 12, "no valid frame between the strips"},
        // Wrapped in int32 these left 26 valid frames and a negative kept-sample count.
        {192, INT32_MAX, INT32_MAX, "no valid frame between the strips"},
        {16777212, INT32_MAX, 0, "no valid frame between the strips"},
    };
    for (const LimitCase &c : cases) {
        asr_args_t args = {"model", c.model_in_len, c.strip_l, c.strip_r, 2, 1};
        cal_asr_param(&args);
        // Returns null for a usable geometry; otherwise it returns a fixed message, compared here
        // by text.
        const char *why = asr_geometry_error(&asrp);
        if (c.why)
            EXPECT_STREQ(why, c.why) << c.model_in_len << " " << c.strip_l << " " << c.strip_r;
        else
            EXPECT_EQ(why, nullptr) << why;
    }
}

TEST(AsrParam, OutOfRangeFieldsKeepTheirInt32Wrap)
{
    asr_args_t args = {"model", 192, INT32_MAX, INT32_MAX, 2, 1};
    cal_asr_param(&args);
    EXPECT_EQ(asrp.valid_frames, 26); // 24 - 2 x INT32_MAX modulo 2^32
    // keep = win - hop = 24960 - 26 x 1024 = -1664, built from the wrapped valid count.
    EXPECT_EQ(asrp.keep_samples, -1664);
}

TEST(AsrParam, RecordEditedAfterDerivationIsRefused)
{
    asr_args_t args = {"model", 192, 6, 6, 2, 1};
    cal_asr_param(&args);
    // A hop 1024 off no longer equals 1024 x 12 valid frames, so the check refuses the record.
    asrp.hop_samples += 1024;
    EXPECT_STREQ(asr_geometry_error(&asrp),
                 "derived fields do not match model_in_len and the strips");
}

TEST(AsrParam, RecordLayoutHasPhoneTypeSecond)
{
    // In the derived record phone_type directly follows the model-name pointer. In the argument
    // record the length and both strips, three int32 values, come first.
    EXPECT_EQ(offsetof(asr_param_t, phone_type), sizeof(const char *));
    EXPECT_EQ(offsetof(asr_args_t, phone_type), sizeof(const char *) + 3 * sizeof(int32_t));
}

struct DtCase {
    time_t s0;
    long ns0;
    time_t s1;
    long ns1;
    uint32_t us;
};

TEST(UtilsCalDt, Examples)
{
    // Differences are truncated to whole microseconds: 999 ns gives 0 and 1000 ns gives 1. A
    // borrow across seconds works, with 10.9 s to 11.1 s giving 200000.
    const DtCase cases[] = {
        {10, 900000000, 11, 100000000, 200000},
        {5, 1500, 5, 2499, 0},
        {0, 0, 0, 999, 0},
        {0, 0, 0, 1000, 1},
        {7, 0, 9, 0, 2000000},
    };
    for (const DtCase &c : cases) {
        struct timespec t0 = {c.s0, c.ns0}, t1 = {c.s1, c.ns1};
        EXPECT_EQ(utils_cal_dt_us(t0, t1), c.us) << c.s0 << "." << c.ns0;
    }
}

TEST(UtilsCalDt, LongIntervalsWrapAt32Bits)
{
    struct timespec t0 = {0, 0}, t1 = {4295, 0};
    // 4295 s is 4,295,000,000 µs, above 2^32 = 4,294,967,296, so the result is the remainder
    // 32,704.
    EXPECT_EQ(utils_cal_dt_us(t0, t1), (uint32_t)(4295ull * 1000000ull));
}

TEST(TimingLine, PrintsLabelAndMilliseconds)
{
    tovik_test::StdoutCapture cap;
    struct timespec t0 = utils_now();
    utils_time_line("AGC", &t0);
    std::string out = cap.text();
    // rfind at position 0 checks that the output starts with the label; the millisecond value
    // varies and is not checked.
    EXPECT_EQ(out.rfind("AGC use ", 0), 0u) << out;
    EXPECT_NE(out.find(" ms\n"), std::string::npos);
}

} // namespace
