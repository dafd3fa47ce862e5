// Runs every case folder of an ncnn conformance corpus: feeds each in-<blob>.tensor, extracts
// each out-<blob>.tensor and compares within the case's tolerance. The folder comes from
// TOVIK_NN_CASES, else the copy under tests/data.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/nn/net.h"
#include "platform/nn/tensor_file.h"
#include "tests/support/nn_corpus.h"

namespace fs = std::filesystem;

namespace {

// Lists the corpus subfolders that hold a model.param, sorted so test order is stable. The
// error_code makes a missing folder give an empty list instead of an exception, and HasCases then
// fails.
std::vector<std::string> case_names()
{
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto &e : fs::directory_iterator(tovik_test::nn_corpus_dir(), ec))
        if (e.is_directory() && fs::exists(e.path() / "model.param"))
            out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// A file that cannot be opened gives an empty string.
std::string read_text(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// The case's tolerance from index.json when it lists the case, else the corpus' rule: 1e-4 for
// fp32, 1e-3 for int8 layers and for the approximate-rsqrt cases.
double tolerance(const std::string &name)
{
    // index.json is read once for all cases.
    static const std::string index = read_text(tovik_test::nn_corpus_dir() + "/index.json");
    size_t at = index.find("\"name\":\"" + name + "\"");
    if (at != std::string::npos) {
        // A "tol" entry counts only if it comes before the next case's "name", so one case never
        // takes another's tolerance.
        size_t next = index.find("\"name\":\"", at + 1);
        size_t tol = index.find("\"tol\":", at);
        if (tol != std::string::npos && (next == std::string::npos || tol < next))
            return std::strtod(index.c_str() + tol + 6, nullptr);
    }
    if (name.rfind("layernorm-", 0) == 0 || name == "unaryop-rsqrt" ||
        name.find("int8") != std::string::npos)
        return 1e-3;
    return 1e-4;
}

std::string shape_text(const tnn::Mat &m)
{
    return std::to_string(m.dims) + "-D " + std::to_string(m.w) + "x" + std::to_string(m.h) +
           "x" + std::to_string(m.d) + "x" + std::to_string(m.c);
}

// Blob names of the case's tensor files with the given prefix ("in-" or "out-").
std::vector<std::string> tensor_blobs(const fs::path &dir, const std::string &prefix)
{
    std::vector<std::string> out;
    for (const auto &e : fs::directory_iterator(dir)) {
        std::string f = e.path().filename().string();
        const std::string ext = ".tensor";
        // The size test keeps the blob name non-empty, and rfind(prefix, 0) tests for a prefix.
        // For example, "in-x.tensor" yields "x".
        if (f.size() > prefix.size() + ext.size() && f.rfind(prefix, 0) == 0 &&
            f.compare(f.size() - ext.size(), ext.size(), ext) == 0)
            out.push_back(f.substr(prefix.size(), f.size() - prefix.size() - ext.size()));
    }
    std::sort(out.begin(), out.end());
    return out;
}

class Conformance : public ::testing::TestWithParam<std::string> {};

TEST_P(Conformance, MatchesNcnn)
{
    const std::string name = GetParam();
    const fs::path dir = fs::path(tovik_test::nn_corpus_dir()) / name;
    tnn::Net net;
    // A load failure caused by an unknown layer type skips the case; any other load failure fails
    // it.
    if (net.load_param((dir / "model.param").string()) != 0) {
        if (!net.unknown_type().empty())
            GTEST_SKIP() << "layer type " << net.unknown_type() << " not yet supported";
        FAIL() << name << ": " << net.error();
    }
    ASSERT_EQ(net.load_model((dir / "model.bin").string()), 0) << name << ": " << net.error();

    std::string err;
    for (const std::string &blob : tensor_blobs(dir, "in-")) {
        tnn::Mat m;
        ASSERT_EQ(tnn::read_tensor_file((dir / ("in-" + blob + ".tensor")).string(), m, err), 0)
            << err;
        ASSERT_EQ(net.input(blob, m), 0) << name << ": " << net.error();
    }
    const double tol = tolerance(name);
    const std::vector<std::string> outs = tensor_blobs(dir, "out-");
    ASSERT_FALSE(outs.empty()) << name << ": no expected outputs";
    // Twice, so that results computed in reused buffers are checked too.
    for (int pass = 0; pass < 2; pass++) {
        for (const std::string &blob : outs) {
            tnn::Mat want, got;
            ASSERT_EQ(tnn::read_tensor_file((dir / ("out-" + blob + ".tensor")).string(), want,
                                            err),
                      0)
                << err;
            ASSERT_EQ(net.extract(blob, got), 0) << name << ": " << net.error();
            ASSERT_TRUE(got.dims == want.dims && got.w == want.w && got.h == want.h &&
                        got.d == want.d && got.c == want.c)
                << name << " blob " << blob << ": shape " << shape_text(got) << ", expected "
                << shape_text(want);
            double max_err = 0, max_ref = 0;
            size_t worst = 0;
            for (size_t i = 0; i < want.total(); i++) {
                double e = std::fabs((double)got.data()[i] - want.data()[i]);
                // Written as !(e <= max_err) so that a NaN error also enters. It is stored as
                // infinity so the limit check fails on it.
                if (!(e <= max_err)) { // NaN counts as the worst
                    max_err = std::isnan(e) ? INFINITY : e;
                    worst = i;
                }
                max_ref = std::max(max_ref, std::fabs((double)want.data()[i]));
            }
            // The tolerance is absolute for small outputs and relative to the largest reference
            // value otherwise. With tol 1e-4, a max_ref of 250 gives a limit of 0.025, while 0.3
            // gives 1e-4.
            const double limit = tol * std::max(1.0, max_ref);
            EXPECT_LE(max_err, limit)
                << name << " blob " << blob << ": largest error " << max_err << " (limit "
                << limit << ") at element " << worst << ": got " << got.data()[worst]
                << ", expected " << want.data()[worst];
        }
        // Inputs are fed again before the second pass so it runs a full new inference on the same
        // data.
        if (pass == 0) {
            // A second inference on the same inputs.
            for (const std::string &blob : tensor_blobs(dir, "in-")) {
                tnn::Mat m;
                ASSERT_EQ(tnn::read_tensor_file((dir / ("in-" + blob + ".tensor")).string(), m,
                                                err),
                          0);
                ASSERT_EQ(net.input(blob, m), 0);
            }
        }
    }
}

// Any character that is not a letter or digit becomes '_' in the test name.
std::string test_name(const ::testing::TestParamInfo<std::string> &info)
{
    std::string s = info.param;
    for (char &ch : s)
        if (!std::isalnum((unsigned char)ch))
            ch = '_';
    return s;
}

// An empty or missing folder must not pass as "nothing failed".
TEST(ConformanceCorpus, HasCases)
{
    EXPECT_FALSE(case_names().empty()) << "no case folders under " << tovik_test::nn_corpus_dir();
}

INSTANTIATE_TEST_SUITE_P(Corpus, Conformance, ::testing::ValuesIn(case_names()), test_name);
// With no case folders the suite has no instances; this suppresses that error so HasCases reports
// the empty corpus instead.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(Conformance);

} // namespace
