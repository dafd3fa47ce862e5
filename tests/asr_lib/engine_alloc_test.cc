// Nothing is allocated per block: the heap functions of this test executable count calls
// while the engine runs many blocks from a WAV file through the front end, the acoustic
// selection and the decoders. The model run itself is the scripted runner's, which allocates
// nothing; the network runner's own figure is reported by the block benchmark.
#include <stdlib.h>

#include <string>

#include <gtest/gtest.h>

#include "tests/support/alloc_count.h"
#include "tests/support/test_support.h"
#include "tests/asr_lib/am/fake_am_model.h"
#include "tools/tone_model.h"
#include "asr_lib/ts_asr.h"

using tovik_test::g_allocs;
using tovik_test::g_counting;

namespace {

int32_t g_texts;
int32_t on_digits(void *, int32_t)
{
    g_texts++;
    return 0;
}
int32_t on_raw(void *, int32_t) { return 0; }

TEST(EngineHeap, NoAllocationPerBlock)
{
    if (!TOVIK_COUNT_ALLOCS)
        GTEST_SKIP() << "heap counting needs the plain allocator";
    std::string dir = tovik_test::temp_dir("engine_alloc");
    std::vector<tone_model::Segment> segs;
    for (int i = 0; i < 20; i++)  // 24 s: tones and pauses, every block changes
        segs.push_back({i % 2 ? 1200.0 : 500.0, 700}), segs.push_back({0, 500});
    ASSERT_TRUE(tone_model::write_wav(dir + "/in.wav", tone_model::tone_samples(segs)));
    // Scores that change with the audio, so every block sorts different rows.
    fake_am::script = [](const uint8_t *mel, int8_t *out) {
        for (int32_t t = 0; t < asrp.out_frames; t++)
            for (int32_t j = 0; j < asrp.vocab_cnt; j++)
                out[t * asrp.vocab_cnt + j] = (int8_t)(mel[(t * 8 * 80 + j) % (192 * 80)] / 2);
    };
    for (int32_t agc : {0, 1}) {
        asr_args_t a = {"scripted", 192, 6, 6, 2, agc};
        decoder_dig_args_t d = {640};
        {
            tovik_test::StdoutCapture out;
            ASSERT_EQ(ts_asr_init(ASR_DEV_WAV, (dir + "/in.wav").c_str(), &a, 0), 0);
            ASSERT_EQ(ts_asr_decoder_cfg(DECODER_TYPE_DIG, on_digits, &d, 1), 0);
        }
        ASSERT_EQ(ts_asr_decoder_cfg(DECODER_TYPE_RAW, on_raw, nullptr, 0), 0);
        ASSERT_EQ(ts_asr_run(2), 2);  // first blocks may settle buffers
        g_allocs = 0;
        g_texts = 0;
        g_counting = true;
        int32_t n = ts_asr_run(25);
        g_counting = false;
        ts_asr_deinit();
        EXPECT_EQ(n, 25);
        EXPECT_EQ(g_texts, 25);
        EXPECT_EQ(g_allocs.load(), 0) << "agc " << agc;
    }
}

} // namespace
