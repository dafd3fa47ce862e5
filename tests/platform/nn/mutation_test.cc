// Damaged model files must fail or run, never read or write outside a buffer (the sanitizer
// build checks that). Each corpus model is loaded again with deterministic damage: a digit of
// the .param changed, the .param cut short, the .bin cut short; when the damaged model still
// loads, its inputs are fed and its outputs extracted.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "platform/nn/net.h"
#include "platform/nn/tensor_file.h"
#include "tests/support/nn_corpus.h"

namespace fs = std::filesystem;

namespace {

std::string read_bytes(const fs::path &p)
{
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

struct Model {
    std::string name, param, bin;
    std::vector<std::pair<std::string, tnn::Mat>> inputs;
    std::vector<std::string> outputs;
};

std::vector<Model> load_corpus()
{
    std::vector<Model> out;
    std::error_code ec;
    for (const auto &e : fs::directory_iterator(tovik_test::nn_corpus_dir(), ec)) {
        if (!fs::exists(e.path() / "model.param"))
            continue;
        Model m;
        m.name = e.path().filename().string();
        m.param = read_bytes(e.path() / "model.param");
        m.bin = read_bytes(e.path() / "model.bin");
        for (const auto &f : fs::directory_iterator(e.path())) {
            std::string fn = f.path().filename().string();
            if (fn.size() < 8 || fn.compare(fn.size() - 7, 7, ".tensor") != 0)
                continue;
            if (fn.rfind("in-", 0) == 0) {
                tnn::Mat t;
                std::string err;
                if (tnn::read_tensor_file(f.path().string(), t, err) == 0)
                    m.inputs.emplace_back(fn.substr(3, fn.size() - 10), t);
            } else if (fn.rfind("out-", 0) == 0) {
                m.outputs.push_back(fn.substr(4, fn.size() - 11));
            }
        }
        out.push_back(std::move(m));
    }
    std::sort(out.begin(), out.end(), [](const Model &a, const Model &b) { return a.name < b.name; });
    return out;
}

void try_run(const Model &m, const std::string &param, const std::string &bin)
{
    tnn::Net net;
    if (net.load_param_text(param.data(), param.size()) != 0) {
        EXPECT_FALSE(net.error().empty());
        return;
    }
    if (net.load_model_data(reinterpret_cast<const uint8_t *>(bin.data()), bin.size()) != 0) {
        EXPECT_FALSE(net.error().empty());
        return;
    }
    for (const auto &in : m.inputs)
        net.input(in.first, in.second);
    tnn::Mat out;
    for (const auto &o : m.outputs) {
        if (net.extract(o, out) != 0) {
            EXPECT_FALSE(net.error().empty());
        }
    }
}

TEST(DamagedModels, FailOrRunWithinTheirBuffers)
{
    const std::vector<Model> corpus = load_corpus();
    ASSERT_FALSE(corpus.empty());
    std::mt19937 rng(20261214);
    for (const Model &m : corpus) {
        SCOPED_TRACE(m.name);
        // Skip what this build cannot load at all (layer types not registered).
        {
            tnn::Net probe;
            if (probe.load_param_text(m.param.data(), m.param.size()) != 0)
                continue;
        }
        // Digits of the layer lines (below the two header lines) changed one at a time, to a
        // value of the same length so sizes stay small enough to run.
        std::vector<size_t> digits;
        size_t body = m.param.find('\n', m.param.find('\n') + 1);
        for (size_t i = body; i < m.param.size(); i++)
            if (m.param[i] >= '0' && m.param[i] <= '9')
                digits.push_back(i);
        for (int k = 0; k < 12 && !digits.empty(); k++) {
            std::string p = m.param;
            size_t at = digits[rng() % digits.size()];
            p[at] = (char)('0' + rng() % 10);
            try_run(m, p, m.bin);
        }
        for (int k = 0; k < 4; k++) {
            std::string p = m.param.substr(0, rng() % m.param.size());
            try_run(m, p, m.bin);
        }
        for (int k = 0; k < 4 && !m.bin.empty(); k++) {
            std::string b = m.bin.substr(0, rng() % m.bin.size());
            try_run(m, m.param, b);
        }
    }
}

} // namespace
