// The sequence and shape layers at the shapes of the speech models, one layer per network,
// single-threaded. Each iteration feeds the input and extracts the output, as an inference does.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/nn/net.h"

namespace {

struct OneLayer {
    tnn::Net net;
    std::vector<tnn::Mat> in;
    tnn::Mat out;
};

tnn::Mat blob(int dims, int w, int h, int c, unsigned seed)
{
    tnn::Mat m;
    m.create_shape(dims, w, h, 1, c, 4);
    for (size_t i = 0; i < m.total(); i++) {
        seed = seed * 1664525u + 1013904223u;
        m.data()[i] = (float)(seed >> 8) / (float)(1u << 24) * 2.f - 1.f;
    }
    return m;
}

// Tagged fp32 blocks of small pseudo-random weights.
std::vector<uint8_t> weights(const std::vector<size_t> &sizes)
{
    std::vector<float> v;
    unsigned seed = 7;
    for (size_t n : sizes) {
        v.push_back(0.f);
        for (size_t i = 0; i < n; i++) {
            seed = seed * 1664525u + 1013904223u;
            v.push_back(((float)(seed >> 8) / (float)(1u << 24) - 0.5f) * 0.3f);
        }
    }
    std::vector<uint8_t> b(v.size() * 4);
    std::memcpy(b.data(), v.data(), b.size());
    return b;
}

bool setup(benchmark::State &state, OneLayer &o, const std::string &layer,
           std::vector<tnn::Mat> inputs, const std::vector<uint8_t> &bin = {})
{
    std::string text = "7767517\n" + std::to_string(inputs.size() + 1) + " 8\n";
    for (size_t i = 0; i < inputs.size(); i++)
        text += "Input in" + std::to_string(i) + " 0 1 in" + std::to_string(i) + "\n";
    text += layer + "\n";
    if (o.net.load_param_text(text.data(), text.size()) || o.net.load_model_data(bin.data(), bin.size())) {
        state.SkipWithError(o.net.error().c_str());
        return false;
    }
    o.in = std::move(inputs);
    return true;
}

void run(benchmark::State &state, OneLayer &o)
{
    for (auto _ : state) {
        for (size_t i = 0; i < o.in.size(); i++)
            o.net.input("in" + std::to_string(i), o.in[i]);
        if (o.net.extract("out", o.out)) {
            state.SkipWithError(o.net.error().c_str());
            return;
        }
        benchmark::DoNotOptimize(o.out.data());
    }
}

// speech-cnn-gru: bidirectional GRU, 24 steps of 64 features, hidden 32.
void BM_GRU_Bidir_64to32_T24(benchmark::State &state)
{
    OneLayer o;
    const size_t H = 32, I = 64, D = 2;
    if (setup(state, o, "GRU g 1 1 in0 out 0=32 1=12288 2=2", {blob(2, 64, 24, 1, 1)},
              weights({D * 3 * H * I, D * 4 * H, D * 3 * H * H})))
        run(state, o);
}
BENCHMARK(BM_GRU_Bidir_64to32_T24);

// The same recurrence as an LSTM, for comparison.
void BM_LSTM_Bidir_64to32_T24(benchmark::State &state)
{
    OneLayer o;
    const size_t H = 32, I = 64, D = 2;
    if (setup(state, o, "LSTM l 1 1 in0 out 0=32 1=16384 2=2", {blob(2, 64, 24, 1, 1)},
              weights({D * 4 * H * I, D * 4 * H, D * 4 * H * H})))
        run(state, o);
}
BENCHMARK(BM_LSTM_Bidir_64to32_T24);

// The class-score transposes around the final BatchNorm: 1250x24 and back.
void BM_Permute_2D_1250x24(benchmark::State &state)
{
    OneLayer o;
    if (setup(state, o, "Permute p 1 1 in0 out 0=1", {blob(2, 1250, 24, 1, 2)}))
        run(state, o);
}
BENCHMARK(BM_Permute_2D_1250x24);

// Channels next to frequency before the per-frame InnerProduct: 5x24x32 -> 5x32x24.
void BM_Permute_3D_order2_5x24x32(benchmark::State &state)
{
    OneLayer o;
    if (setup(state, o, "Permute p 1 1 in0 out 0=2", {blob(3, 5, 24, 32, 3)}))
        run(state, o);
}
BENCHMARK(BM_Permute_3D_order2_5x24x32);

// Per-class scale on the 1250x24 scores.
void BM_BinaryOp_Mul_1250x24_by_1250(benchmark::State &state)
{
    OneLayer o;
    if (setup(state, o, "BinaryOp b 2 1 in0 in1 out 0=2", {blob(2, 1250, 24, 1, 4), blob(1, 1250, 1, 1, 5)}))
        run(state, o);
}
BENCHMARK(BM_BinaryOp_Mul_1250x24_by_1250);

// Feeding and extracting alone, to subtract from the figures above.
void BM_Noop_1250x24(benchmark::State &state)
{
    OneLayer o;
    if (setup(state, o, "Noop n 1 1 in0 out", {blob(2, 1250, 24, 1, 6)}))
        run(state, o);
}
BENCHMARK(BM_Noop_1250x24);

} // namespace

BENCHMARK_MAIN();
