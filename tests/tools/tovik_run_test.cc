// The command-line runner as a user meets it: its usage, its refusals of malformed command
// lines, and its summary.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/test_support.h"
#include "tools/tone_model.h"

namespace {

using tovik_test::ProgramRun;
using tovik_test::run_program;

class TovikRun : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = tovik_test::temp_dir(
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        model_ = dir_ + "/am";
        ASSERT_EQ(tone_model::write_model(model_, 2, 192,
                                          {{"yi1", 500}, {"er4", 1200}, {"san1", 2600}}),
                  "");
    }
    // "yi1 er4 san1" as tones, then `tail_ms` of silence.
    std::string wav(int tail_ms)
    {
        std::string path = dir_ + "/yi_er_san.wav";
        EXPECT_TRUE(tone_model::write_wav(
            path, tone_model::tone_samples({{0, 500}, {500, 400}, {0, 300}, {1200, 400},
                                            {0, 300}, {2600, 400}, {0, tail_ms}})));
        return path;
    }
    std::string dir_, model_;
};

TEST_F(TovikRun, HelpPrintsTheUsageAndSucceeds)
{
    for (const char *flag : {"--help", "-h"}) {
        ProgramRun r = run_program({"tovik_run", flag});
        EXPECT_EQ(r.code, 0);
        EXPECT_EQ(r.err, "");
        for (const char *part : {"usage: ", "MODEL.param and MODEL.bin", "0 raw PCM file",
                                 "1 ALSA capture", "2 WAV file", "the longest reading"})
            EXPECT_NE(r.out.find(part), std::string::npos) << part << " in\n" << r.out;
    }
    ProgramRun bare = run_program({"tovik_run"});
    EXPECT_EQ(bare.code, 2);
    EXPECT_NE(bare.err.find("usage: "), std::string::npos);
}

struct Refusal {
    std::vector<std::string> options;
    int code;
    const char *says;  // found on standard error, or on standard output for the engine's lines
};

TEST_F(TovikRun, MalformedCommandLinesAreRefusedWithAReason)
{
    const Refusal cases[] = {
        {{"-t", "abc"}, 2, "-t needs a whole number, not \"abc\""},
        {{"-l", "192x"}, 2, "-l needs a whole number, not \"192x\""},
        {{"-l", "99999999999"}, 2, "-l needs a whole number"},
        {{"-s", "6"}, 2, "-s needs two whole numbers"},
        {{"-b"}, 2, "-b needs a whole number"},
        {{"-d", "0xzz"}, 2, "-d needs a whole number"},
        {{"-x"}, 2, "unknown option -x"},
        // A caller-made source record cannot come from a command line.
        {{"-t", "5"}, 2, "needs a program that links the engine"},
        {{"-t", "3"}, 1, "error device type 3"},
        // Strips whose sum wrapped in 32 bits once opened the engine and crashed in a block.
        {{"-s", "2147483647", "2147483647"}, 1,
         "bad geometry (model_in_len 192, strip_l 2147483647, strip_r 2147483647)"},
        {{"-l", "2147483647"}, 1, "bad geometry (model_in_len 2147483647"},
    };
    const std::string audio = wav(500);
    for (const Refusal &c : cases) {
        std::vector<std::string> args = {"tovik_run", model_, audio};
        args.insert(args.end(), c.options.begin(), c.options.end());
        ProgramRun r = run_program(args);
        EXPECT_EQ(r.code, c.code) << c.options[0] << "\n" << r.out << r.err;
        EXPECT_NE((r.err + r.out).find(c.says), std::string::npos) << r.out << r.err;
    }
}

TEST_F(TovikRun, SummaryKeepsTheLongestReadingThroughTrailingSilence)
{
    // Eight seconds of trailing silence slide the whole utterance out of the digit history.
    ProgramRun r = run_program({"tovik_run", model_, wav(8000)});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    std::string last_dig = r.out.substr(r.out.rfind("dig: "));
    EXPECT_EQ(last_dig.substr(0, last_dig.find('\n')), "dig: _");
    EXPECT_NE(r.out.find("\ndigits: _123_\n"), std::string::npos) << r.out;
}

} // namespace
