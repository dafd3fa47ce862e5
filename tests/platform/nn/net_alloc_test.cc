// The network runner allocates nothing once a network has run on its shapes: the heap
// functions of this test executable count calls while the same inputs run again. Every case
// of the conformance corpus runs, each layer on its own; the speech cases are whole acoustic
// models (convolutions, inner products, recurrent layers, int8) and must be there; the tone
// model is the engine's own test model, a convolution large enough that its product runs
// blocked.
#include <stdlib.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/nn/net.h"
#include "platform/nn/tensor_file.h"
#include "tests/support/test_support.h"
#include "tools/tone_model.h"
#include "tests/support/nn_corpus.h"

#if defined(__SANITIZE_ADDRESS__)
#define TOVIK_COUNT_ALLOCS 0  // the sanitizer owns the heap functions
#else
#define TOVIK_COUNT_ALLOCS 1
#endif

namespace fs = std::filesystem;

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

std::vector<std::string> cases(const std::string &prefix)
{
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto &e : fs::directory_iterator(tovik_test::nn_corpus_dir(), ec)) {
        const std::string name = e.path().filename().string();
        if (name.rfind(prefix, 0) == 0 && fs::exists(e.path() / "model.param"))
            out.push_back(name);
    }
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<std::string> tensor_blobs(const fs::path &dir, const std::string &prefix)
{
    std::vector<std::string> out;
    const std::string ext = ".tensor";
    for (const auto &e : fs::directory_iterator(dir)) {
        std::string f = e.path().filename().string();
        if (f.size() > prefix.size() + ext.size() && f.rfind(prefix, 0) == 0 &&
            f.compare(f.size() - ext.size(), ext.size(), ext) == 0)
            out.push_back(f.substr(prefix.size(), f.size() - prefix.size() - ext.size()));
    }
    std::sort(out.begin(), out.end());
    return out;
}

struct Feed {
    std::string blob;
    tnn::Mat m;
};

// Runs the network three times on the same inputs and returns the heap calls of the last two
// (the first may size the runner's buffers). Outputs go to Mats that live across the runs,
// as a caller reusing its own buffers would keep them.
long allocs_after_first_run(tnn::Net &net, const std::vector<Feed> &in,
                            const std::vector<std::string> &outs)
{
    std::vector<tnn::Mat> got(outs.size());
    long counted = 0;
    for (int run = 0; run < 3; run++) {
        g_allocs = 0;
        g_counting = run > 0;
        for (const Feed &f : in)
            EXPECT_EQ(net.input(f.blob, f.m), 0) << net.error();
        for (size_t i = 0; i < outs.size(); i++)
            EXPECT_EQ(net.extract(outs[i], got[i]), 0) << net.error();
        g_counting = false;
        counted += g_allocs.load();
    }
    return counted;
}

class CaseHeap : public ::testing::TestWithParam<std::string> {};

TEST_P(CaseHeap, RepeatedInferenceAllocatesNothing)
{
    if (!TOVIK_COUNT_ALLOCS)
        GTEST_SKIP() << "heap counting needs the plain allocator";
    const fs::path dir = fs::path(tovik_test::nn_corpus_dir()) / GetParam();
    tnn::Net net;
    if (net.load_param((dir / "model.param").string()) != 0) {
        if (!net.unknown_type().empty())
            GTEST_SKIP() << "layer type " << net.unknown_type() << " not yet supported";
        FAIL() << net.error();
    }
    ASSERT_EQ(net.load_model((dir / "model.bin").string()), 0) << net.error();
    std::vector<Feed> in;
    std::string err;
    for (const std::string &blob : tensor_blobs(dir, "in-")) {
        in.push_back({blob, tnn::Mat()});
        ASSERT_EQ(tnn::read_tensor_file((dir / ("in-" + blob + ".tensor")).string(), in.back().m,
                                        err),
                  0)
            << err;
    }
    const std::vector<std::string> outs = tensor_blobs(dir, "out-");
    ASSERT_FALSE(outs.empty());
    EXPECT_EQ(allocs_after_first_run(net, in, outs), 0);
}

std::string case_name(const ::testing::TestParamInfo<std::string> &info)
{
    std::string s = info.param;
    for (char &ch : s)
        if (!std::isalnum((unsigned char)ch))
            ch = '_';
    return s;
}

INSTANTIATE_TEST_SUITE_P(Corpus, CaseHeap, ::testing::ValuesIn(cases("")), case_name);
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(CaseHeap);

// Without the speech cases the models the engine runs go unchecked; a missing corpus must not
// pass as "nothing failed".
TEST(NetHeap, CorpusHasSpeechCases)
{
    EXPECT_FALSE(cases("speech-").empty()) << "no speech-* cases under " << tovik_test::nn_corpus_dir();
}

TEST(NetHeap, ToneModelRepeatedInferenceAllocatesNothing)
{
    if (!TOVIK_COUNT_ALLOCS)
        GTEST_SKIP() << "heap counting needs the plain allocator";
    const std::string prefix = tovik_test::temp_dir("net_alloc") + "/am";
    ASSERT_EQ(tone_model::write_model(prefix, 2, 192, {{"yi1", 500}, {"er4", 1200}}), "");
    tnn::Net net;
    ASSERT_EQ(net.load_param(prefix + ".param"), 0) << net.error();
    ASSERT_EQ(net.load_model(prefix + ".bin"), 0) << net.error();
    Feed f{"the_inputs_blob", tnn::Mat()};
    ASSERT_TRUE(f.m.create(80, 192, 1));
    for (size_t i = 0; i < f.m.total(); i++)
        f.m.data()[i] = (float)((int)(i * 37 % 255) - 128);
    EXPECT_EQ(allocs_after_first_run(net, {f}, {"FC_bn_blob"}), 0);
}

} // namespace
