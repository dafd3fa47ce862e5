// The costliest layers of the speech models on their own, at the models' shapes, fp32 and
// int8. Single-threaded. Whole models are in nn_models_bench.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/nn/int8_dot.h"
#include "tests/platform/nn/layer_fixture.h" // tests/platform/nn

namespace {

using nn_fixture::Weights;

// The benchmark's loop over one layer; a failing forward ends it with the layer's reason
// rather than timing an early return.
void time_layer(benchmark::State &state, tnn::Layer &layer, const tnn::Mat &in, tnn::Mat &out)
{
    for (auto _ : state) {
        if (nn_fixture::run_layer(layer, in, out) != 0) {
            state.SkipWithError(layer.error().c_str());
            break;
        }
        benchmark::DoNotOptimize(out.data());
    }
}

struct ConvShape {
    int w, h, inch, outch, stride;
};

std::string conv_params(const ConvShape &s, bool int8, bool relu)
{
    std::string p = "0=" + std::to_string(s.outch) + " 1=3 3=" + std::to_string(s.stride) +
                    " 4=1 5=1 6=" + std::to_string(s.outch * s.inch * 9);
    if (int8)
        p += " 8=2";
    if (relu)
        p += " 9=1";
    return p;
}

void run_conv(benchmark::State &state, const ConvShape &s, bool int8, bool relu)
{
    const size_t nw = (size_t)s.outch * s.inch * 9;
    Weights w;
    if (int8)
        w.int8(nn_fixture::int8_values(nw, 1));
    else
        w.fp32(nn_fixture::values(nw, 1, -0.2f, 0.2f));
    w.raw(nn_fixture::values(s.outch, 2));
    if (int8)
        w.raw(nn_fixture::values(s.outch, 3, 50.f, 100.f)).raw({20.f});
    std::string err;
    auto layer = nn_fixture::make_layer("Convolution", conv_params(s, int8, relu), w, &err);
    if (!layer) {
        state.SkipWithError(err.c_str());
        return;
    }
    tnn::Mat in, out;
    in.create(s.w, s.h, s.inch);
    std::vector<float> v = nn_fixture::values(in.total(), 4, -3.f, 3.f);
    std::copy(v.begin(), v.end(), in.data());
    time_layer(state, *layer, in, out);
    const double macs = (double)out.total() * s.inch * 9;
    state.counters["GMAC/s"] = benchmark::Counter(macs * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
}

// The three convolutions of the speech CNN: 80x192x1 -> 8, 40x96x8 -> 16, 20x48x16 -> 32.
void BM_Conv3x3_1to8_80x192(benchmark::State &st) { run_conv(st, {80, 192, 1, 8, 1}, false, false); }
void BM_Conv3x3_8to16_40x96(benchmark::State &st) { run_conv(st, {40, 96, 8, 16, 1}, false, false); }
void BM_Conv3x3_8to16_80x96(benchmark::State &st) { run_conv(st, {80, 96, 8, 16, 1}, false, false); }
void BM_Conv3x3_16to32_20x48_relu(benchmark::State &st) { run_conv(st, {20, 48, 16, 32, 1}, false, true); }
void BM_Conv3x3_8to16_40x96_int8(benchmark::State &st) { run_conv(st, {40, 96, 8, 16, 1}, true, true); }
void BM_Conv3x3_16to32_s2_40x96_int8(benchmark::State &st) { run_conv(st, {40, 96, 16, 32, 2}, true, true); }
BENCHMARK(BM_Conv3x3_1to8_80x192);
BENCHMARK(BM_Conv3x3_8to16_40x96);
BENCHMARK(BM_Conv3x3_8to16_80x96);
BENCHMARK(BM_Conv3x3_16to32_20x48_relu);
BENCHMARK(BM_Conv3x3_8to16_40x96_int8);
BENCHMARK(BM_Conv3x3_16to32_s2_40x96_int8);
// Quantized layers load on the int8 dot-product kernel (dot 1) or on the float paths (dot 0)
// for the life of one of these.
struct DotPaths {
    bool saved = tnn::int8dot::enabled();
    explicit DotPaths(bool on) { tnn::int8dot::set_enabled(on); }
    ~DotPaths() { tnn::int8dot::set_enabled(saved); }
};

// The speech CNN's int8 convolutions (ReLU) on both paths.
void BM_Conv3x3_int8(benchmark::State &st)
{
    const DotPaths paths(st.range(5) != 0);
    run_conv(st, {(int)st.range(0), (int)st.range(1), (int)st.range(2), (int)st.range(3), (int)st.range(4)},
             true, true);
}
BENCHMARK(BM_Conv3x3_int8)
    ->ArgNames({"w", "h", "in", "out", "stride", "dot"})
    ->Args({80, 192, 1, 8, 1, 0})
    ->Args({80, 192, 1, 8, 1, 1})
    ->Args({40, 96, 8, 16, 1, 0})
    ->Args({40, 96, 8, 16, 1, 1})
    ->Args({40, 96, 16, 32, 2, 0})
    ->Args({40, 96, 16, 32, 2, 1});

// speech-cnn-gru's strided convolution.
void BM_Conv3x3_16to16_s2_20x48(benchmark::State &st) { run_conv(st, {20, 48, 16, 16, 2}, false, true); }
BENCHMARK(BM_Conv3x3_16to16_s2_20x48);

// 3x3 stride-1 convolutions over a range of channel counts (where a fast algorithm starts to
// pay), and those of the large benchmark models (bench_models.h).
void BM_Conv3x3(benchmark::State &st)
{
    run_conv(st, {(int)st.range(0), (int)st.range(1), (int)st.range(2), (int)st.range(3), 1}, false,
             false);
}
BENCHMARK(BM_Conv3x3)
    ->ArgNames({"w", "h", "in", "out"})
    ->Args({40, 96, 1, 8})
    ->Args({40, 96, 2, 8})
    ->Args({40, 96, 2, 16})
    ->Args({40, 96, 4, 4})
    ->Args({40, 96, 4, 8})
    ->Args({40, 96, 8, 4})
    ->Args({40, 96, 8, 8})
    ->Args({40, 96, 8, 16})
    ->Args({40, 96, 16, 8})
    ->Args({40, 96, 16, 16})
    ->Args({40, 96, 16, 32})
    ->Args({40, 96, 24, 16})
    ->Args({40, 96, 24, 32})
    ->Args({40, 96, 32, 32})
    ->Args({40, 96, 64, 64})
    ->Args({20, 48, 8, 16})
    ->Args({20, 48, 16, 32})
    ->Args({20, 48, 32, 64})
    ->Args({20, 48, 64, 128})
    ->Args({20, 48, 128, 128})
    ->Args({80, 192, 1, 8})
    ->Args({80, 192, 1, 16})
    ->Args({80, 192, 1, 32})
    ->Args({40, 96, 32, 64});

// The tone test model's one convolution: an 80 x 8 kernel moved 8 frames at a time over the
// 80 x 192 mel window onto 1250 classes (24 output positions).
void BM_Conv80x8_s8_tone(benchmark::State &state)
{
    const size_t nw = (size_t)1250 * 640;
    Weights w;
    w.fp32(nn_fixture::values(nw, 13, -0.05f, 0.05f)).raw(nn_fixture::values(1250, 14));
    std::string err;
    auto layer = nn_fixture::make_layer(
        "Convolution", "0=1250 1=80 11=8 3=1 13=8 5=1 6=" + std::to_string(nw), w, &err);
    if (!layer) {
        state.SkipWithError(err.c_str());
        return;
    }
    tnn::Mat in, out;
    in.create(80, 192, 1);
    std::vector<float> v = nn_fixture::values(in.total(), 15, 0.f, 127.f);
    std::copy(v.begin(), v.end(), in.data());
    time_layer(state, *layer, in, out);
    state.counters["GMAC/s"] =
        benchmark::Counter((double)nw * 24 * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_Conv80x8_s8_tone);

void run_fc(benchmark::State &state, int num_input, bool int8)
{
    const int num_output = 1250, rows = 24;
    const size_t nw = (size_t)num_output * num_input;
    Weights w;
    if (int8)
        w.int8(nn_fixture::int8_values(nw, 5));
    else
        w.fp32(nn_fixture::values(nw, 5, -0.1f, 0.1f));
    w.raw(nn_fixture::values(num_output, 6));
    if (int8)
        w.raw(nn_fixture::values(num_output, 7, 50.f, 100.f)).raw({20.f});
    std::string p = "0=1250 1=1 2=" + std::to_string(nw) + (int8 ? " 8=2" : "");
    std::string err;
    auto layer = nn_fixture::make_layer("InnerProduct", p, w, &err);
    if (!layer) {
        state.SkipWithError(err.c_str());
        return;
    }
    tnn::Mat in, out;
    in.create(num_input, rows);
    std::vector<float> v = nn_fixture::values(in.total(), 8, -3.f, 3.f);
    std::copy(v.begin(), v.end(), in.data());
    time_layer(state, *layer, in, out);
    state.counters["GMAC/s"] =
        benchmark::Counter((double)nw * rows * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
}

// Per-row InnerProduct of the speech models: 24 rows of 32 channels x 5 (or 10) bins -> 1250.
void BM_InnerProduct_160to1250_24rows(benchmark::State &st) { run_fc(st, 160, false); }
void BM_InnerProduct_320to1250_24rows(benchmark::State &st) { run_fc(st, 320, false); }
void BM_InnerProduct_160to1250_24rows_int8(benchmark::State &st) { run_fc(st, 160, true); }
void BM_InnerProduct_320to1250_24rows_int8(benchmark::State &st) { run_fc(st, 320, true); }
// The large benchmark model's (bench_models.h): 3.2 MB of weights, more than a core's L2.
void BM_InnerProduct_640to1250_24rows(benchmark::State &st) { run_fc(st, 640, false); }
BENCHMARK(BM_InnerProduct_160to1250_24rows);
BENCHMARK(BM_InnerProduct_320to1250_24rows);
BENCHMARK(BM_InnerProduct_640to1250_24rows);
BENCHMARK(BM_InnerProduct_160to1250_24rows_int8);
BENCHMARK(BM_InnerProduct_320to1250_24rows_int8);
// The int8 InnerProduct on both paths.
void BM_InnerProduct_int8(benchmark::State &st)
{
    const DotPaths paths(st.range(1) != 0);
    run_fc(st, (int)st.range(0), true);
}
BENCHMARK(BM_InnerProduct_int8)->ArgNames({"in", "dot"})->Args({160, 0})->Args({160, 1});

void run_pool(benchmark::State &state, const char *params, int w, int h, int c)
{
    std::string err;
    auto layer = nn_fixture::make_layer("Pooling", params, Weights(), &err);
    if (!layer) {
        state.SkipWithError(err.c_str());
        return;
    }
    tnn::Mat in, out;
    in.create(w, h, c);
    std::vector<float> v = nn_fixture::values(in.total(), 9);
    std::copy(v.begin(), v.end(), in.data());
    time_layer(state, *layer, in, out);
}

// The speech CNN's poolings: 2x2/2 after each convolution, then 2x1 over frequency only.
void BM_MaxPool2x2_80x192x8(benchmark::State &st) { run_pool(st, "0=0 1=2 2=2", 80, 192, 8); }
void BM_MaxPool2x2_20x48x32(benchmark::State &st) { run_pool(st, "0=0 1=2 2=2", 20, 48, 32); }
void BM_MaxPool2x1_10x24x32(benchmark::State &st) { run_pool(st, "0=0 1=2 2=2 11=1 12=1", 10, 24, 32); }
void BM_AvgPool2x1_10x24x32(benchmark::State &st) { run_pool(st, "0=1 1=2 2=2 11=1 12=1", 10, 24, 32); }
BENCHMARK(BM_MaxPool2x2_80x192x8);
BENCHMARK(BM_MaxPool2x2_20x48x32);
BENCHMARK(BM_MaxPool2x1_10x24x32);
BENCHMARK(BM_AvgPool2x1_10x24x32);

// Adaptive average pooling, shrinking a feature map and stretching a narrow one (many small
// cells sharing their input rows).
void BM_AdaptiveAvgPool_80x192x8_to_10x24(benchmark::State &st)
{
    run_pool(st, "0=1 7=1 8=10 18=24", 80, 192, 8);
}
void BM_AdaptiveAvgPool_8x2048_to_512x512(benchmark::State &st)
{
    run_pool(st, "0=1 7=1 8=512 18=512", 8, 2048, 1);
}
BENCHMARK(BM_AdaptiveAvgPool_80x192x8_to_10x24);
BENCHMARK(BM_AdaptiveAvgPool_8x2048_to_512x512);

void BM_DepthWise3x3_20x48x32(benchmark::State &state)
{
    Weights w;
    w.fp32(nn_fixture::values(32 * 9, 10)).raw(nn_fixture::values(32, 11));
    std::string err;
    auto layer = nn_fixture::make_layer("ConvolutionDepthWise", "0=32 1=3 4=1 5=1 6=288 7=32 9=1",
                                        w, &err);
    tnn::Mat in, out;
    in.create(20, 48, 32);
    std::vector<float> v = nn_fixture::values(in.total(), 12);
    std::copy(v.begin(), v.end(), in.data());
    time_layer(state, *layer, in, out);
}
BENCHMARK(BM_DepthWise3x3_20x48x32);

} // namespace

BENCHMARK_MAIN();
