// Nothing is allocated per block: the heap functions of this test executable count calls
// while the engine runs many blocks from a WAV file through the front end, the acoustic
// selection and the decoders. The model run itself is the scripted runner's, which allocates
// nothing; the network runner's own figure is reported by the block benchmark.
#include <stdlib.h>

#include <atomic>
#include <string>

#include <gtest/gtest.h>

#include "support/test_support.h"
#include "am/fake_am_model.h"
#include "tools/tone_model.h"
#include "ts_asr.h"

#if defined(__SANITIZE_ADDRESS__)
#define TOVIK_COUNT_ALLOCS 0  // the sanitizer owns the heap functions
#else
#define TOVIK_COUNT_ALLOCS 1
#endif

namespace {
std::atomic<long> g_allocs{0};
bool g_counting = false;
} // namespace

#if TOVIK_COUNT_ALLOCS
extern "C" {
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void *__libc_memalign(size_t, size_t);

void *malloc(size_t n)
{
    if (g_counting)
        g_allocs++;
    return __libc_malloc(n);
}
void *calloc(size_t n, size_t s)
{
    if (g_counting)
        g_allocs++;
    return __libc_calloc(n, s);
}
void *realloc(void *p, size_t n)
{
    if (g_counting)
        g_allocs++;
    return __libc_realloc(p, n);
}
void *aligned_alloc(size_t a, size_t n)
{
    if (g_counting)
        g_allocs++;
    return __libc_memalign(a, n);
}
void *memalign(size_t a, size_t n)
{
    if (g_counting)
        g_allocs++;
    return __libc_memalign(a, n);
}
int posix_memalign(void **p, size_t a, size_t n)
{
    if (g_counting)
        g_allocs++;
    *p = __libc_memalign(a, n);
    return *p ? 0 : 12;
}
}
#endif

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
