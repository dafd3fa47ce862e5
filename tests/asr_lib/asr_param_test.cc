#include "asr_lib/asr_param.h"

#include <gtest/gtest.h>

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
    asr_args_t args = {"model", g.model_in_len, g.strip_l, g.strip_r, 2, 1};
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

INSTANTIATE_TEST_SUITE_P(Table, GeometryTest,
                         ::testing::Values(GeometryCase{192, 6, 6, 24, 12, 24960, 12288, 12672},
                                           GeometryCase{196, 6, 6, 24, 12, 25472, 12288, 12672},
                                           GeometryCase{200, 0, 0, 25, 25, 25984, 25600, 384}),
                         [](const ::testing::TestParamInfo<GeometryCase> &i) {
                             return "len" + std::to_string(i.param.model_in_len) + "_strips" +
                                    std::to_string(i.param.strip_l) + "_" +
                                    std::to_string(i.param.strip_r);
                         });

TEST(AsrParam, RecordLayoutHasPhoneTypeSecond)
{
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
    EXPECT_EQ(utils_cal_dt_us(t0, t1), (uint32_t)(4295ull * 1000000ull));
}

TEST(TimingLine, PrintsLabelAndMilliseconds)
{
    tovik_test::StdoutCapture cap;
    struct timespec t0 = utils_now();
    utils_time_line("AGC", &t0);
    std::string out = cap.text();
    EXPECT_EQ(out.rfind("AGC use ", 0), 0u) << out;
    EXPECT_NE(out.find(" ms\n"), std::string::npos);
}

} // namespace
