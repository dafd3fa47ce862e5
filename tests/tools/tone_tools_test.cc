// The test-data tools' argument reading: strict numbers, tones the audio can carry, and
// audio a WAV file of the engine can hold.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/support/test_support.h"
#include "tools/cli_args.h"
#include "tools/tone_model.h"

namespace {

TEST(CliArgs, WholeNumbersOnly)
{
    struct Case {
        const char *text;
        int base;
        bool ok;
        int32_t value;
    };
    const Case cases[] = {
        {"12", 10, true, 12},           {"-5", 10, true, -5},
        {"2147483647", 10, true, INT32_MAX}, {"-2147483648", 10, true, INT32_MIN},
        {"0x10", 0, true, 16},          {"0x10", 10, false, 0},
        {"abc", 10, false, 0},          {"", 10, false, 0},
        {" 5", 10, false, 0},           {"5 ", 10, false, 0},
        {"1e3", 10, false, 0},          {"2147483648", 10, false, 0},
        {"-2147483649", 10, false, 0},  {"99999999999999999999", 10, false, 0},
    };
    for (const Case &c : cases) {
        // Preset to 7, so a refused text is seen to leave the value untouched.
        int32_t v = 7;
        EXPECT_EQ(cli_args::parse_int32(c.text, v, c.base), c.ok) << c.text;
        // The cases cover both ends of int32 and one past each, base 0 accepting a hex prefix that
        // base 10 refuses, surrounding spaces, exponent forms and the empty string.
        EXPECT_EQ(v, c.ok ? c.value : 7) << c.text;
    }
    int32_t v;
    // A null text is refused; v stays uninitialised because only the result is checked.
    EXPECT_FALSE(cli_args::parse_int32(nullptr, v));
}

struct SegmentCase {
    const char *arg;
    bool ok;
    double hz;
    int ms;
};

TEST(ToneTools, SegmentsAreToneOrSilenceOfWholeMilliseconds)
{
    const SegmentCase cases[] = {
        {"500:400", true, 500, 400},
        {"0:300", true, 0, 300},
        {"7999.5:0", true, 7999.5, 0},
        {"440:67108862", true, 440, 67108862}, // the longest a WAV file under 2 GiB holds
        {"440:67108863", false, 0, 0},
        {"abc:100", false, 0, 0},
        {"500:1e12", false, 0, 0},
        {"8000:10", false, 0, 0},
        {"12000:10", false, 0, 0},
        {"-1:10", false, 0, 0},
        {"nan:10", false, 0, 0},
        {"inf:10", false, 0, 0},
        {"500:-1", false, 0, 0},
        {"500:40.5", false, 0, 0},
        {"500", false, 0, 0},
        {":5", false, 0, 0},
        {"500:", false, 0, 0},
    };
    for (const SegmentCase &c : cases) {
        // Preset to -1s, so a successful parse is seen to write both fields.
        tone_model::Segment seg = {-1, -1};
        // Preset non-empty: success must clear the reason, and failure must leave one.
        std::string why = "unset";
        EXPECT_EQ(tone_model::parse_segment(c.arg, seg, why), c.ok) << c.arg;
        if (c.ok) {
            EXPECT_EQ(why, "") << c.arg;
            // Frequencies run from 0, meaning silence, up to just below 8000; 8000 and above,
            // negatives, NaN and infinity are refused.
            EXPECT_EQ(seg.freq, c.hz) << c.arg;
            // Lengths must be whole milliseconds between 0 and 67108862; fractions, exponents,
            // negatives and a missing part are refused.
            EXPECT_EQ(seg.ms, c.ms) << c.arg;
        } else {
            EXPECT_FALSE(why.empty()) << c.arg;
        }
    }
}

TEST(ToneTools, SyllableTonesLieStrictlyBetweenZeroAndNyquist)
{
    // Syllable frequencies must lie strictly between 0 and 8000: 7999 passes, 0 and 8000 fail.
    const std::pair<const char *, bool> cases[] = {
        {"yi1:500", true},  {"yi1:7999", true}, {"yi1:0", false},   {"yi1:-3", false},
        {"yi1:8000", false}, {"yi1:abc", false}, {"yi1", false},     {":500", false},
    };
    for (auto [arg, ok] : cases) {
        tone_model::Syllable s;
        std::string why;
        EXPECT_EQ(tone_model::parse_syllable(arg, s, why), ok) << arg;
        // A reason is given exactly when the parse fails.
        EXPECT_EQ(why.empty(), ok) << arg;
    }
}

struct ToolCase {
    std::vector<std::string> args;
    const char *says; // on standard error
};

TEST(ToneTools, ProgramsRefuseMalformedArguments)
{
    // The case paths point into this directory, so the checks at the end can see that nothing was
    // written.
    std::string dir = tovik_test::temp_dir("tone_tools");
    const ToolCase cases[] = {
        {{"make_tone_wav", dir + "/a.wav", "abc:100"}, "bad segment \"abc:100\": HZ must be"},
        {{"make_tone_wav", dir + "/a.wav", "500:1e12"}, "bad segment \"500:1e12\": MS must be"},
        {{"make_tone_wav", dir + "/a.wav", "8000:100"}, "below 8000"},
        {{"make_tone_wav", dir + "/a.wav", "0:40000000", "500:40000000"},
         "the segments last more than 67108862 ms"},
        {{"make_tone_model", dir + "/m", "yi1:9000"}, "bad syllable:frequency \"yi1:9000\""},
        {{"make_tone_model", dir + "/m", "-p", "x", "yi1:500"}, "-p needs a whole number"},
        {{"make_tone_model", dir + "/m", "-l"}, "-l needs a whole number"},
    };
    // The segment cases include two that are each within the limit but together last 80000000 ms,
    // more than 67108862.
    for (const ToolCase &c : cases) {
        tovik_test::ProgramRun r = tovik_test::run_program(c.args);
        // Every refusal exits with 2; c.args[2] names the case in the failure message.
        EXPECT_EQ(r.code, 2) << c.args[2];
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    }
    // No refused run may leave an output file: no WAV file and no model .param file.
    EXPECT_FALSE(std::filesystem::exists(dir + "/a.wav"));
    EXPECT_FALSE(std::filesystem::exists(dir + "/m.param"));
}

} // namespace
