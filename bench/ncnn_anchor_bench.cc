// The network runner against the real ncnn on the same models and the same input, single-
// threaded: ncnn with its default options (one thread, no Vulkan), our engine's model run
// (am_infer_model: the mel bytes' conversion, the runtime's int8 input and output, and the
// network) and our bare Net (input and extract, as ncnn is timed).
//
// Built only when the CMake cache names an unpacked ncnn (TOVIK_NCNN_ANCHOR_DIR); nothing of
// the engine links it. Every model of bench_models.h. Before timing, each model runs once on
// every side: our Net's float output must agree with ncnn's within the conformance corpus'
// tolerance (so both run the same network), and the engine's int8 scores must be our Net's
// scores rounded (so the engine fed the Net what ncnn was fed). A round then times each side
// over the same number of inferences, the order of the sides turning from round to round;
// reported, as medians over the rounds: ours/ncnn and net/ncnn (the ratios of a round's
// times; with _cpu, of the thread's processor times), and each side's time per inference;
// with _min, the ratios of the fastest single inferences of the whole run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include <net.h> // ncnn

#include "asr_lib/am/am_model.h"
#include "asr_lib/asr_param.h"
#include "bench/bench_models.h"
#include "platform/nn/net.h"

namespace {

// The int8 values am_infer_model makes of the mel bytes (floor(m * 130 / 255), the top bytes
// saturating at 127), as the floats a network reads.
std::vector<float> network_input(const std::vector<uint8_t> &mel)
{
    std::vector<float> in(mel.size());
    for (size_t i = 0; i < mel.size(); i++)
        in[i] = (float)std::min(127, (int)(mel[i] / 255.0 * 130.0));
    return in;
}

// The runtime's rounding of a float score into the engine's int8 output.
int8_t to_score(float v)
{
    v = v == v ? v : 0.f;
    return (int8_t)std::lround(std::min(std::max(v, -128.f), 127.f));
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n == 0 ? 0.0 : n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

// The corpus holds whole fp32 models to 1e-4 and its int8 model to 0.02, relative to the
// larger of 1 and the largest expected magnitude.
double tolerance(const std::string &name) { return name.find("int8") != std::string::npos ? 0.02 : 1e-4; }

// Seconds per round and side: long enough for a steady clock, short enough that load changes
// between the sides of a round stay rare.
constexpr double kRoundSeconds = 0.05;

void run_model(benchmark::State &state, const bench_models::Model &model)
{
    const std::vector<uint8_t> mel = bench_models::mel_window();
    const std::vector<float> in_values = network_input(mel);

    ncnn::Net anchor;
    anchor.opt.num_threads = 1;
    anchor.opt.use_vulkan_compute = false;
    if (anchor.load_param((model.prefix + ".param").c_str()) != 0 ||
        anchor.load_model((model.prefix + ".bin").c_str()) != 0) {
        state.SkipWithError("ncnn cannot load the model");
        return;
    }
    ncnn::Mat anchor_in(80, 192, 1);
    std::copy(in_values.begin(), in_values.end(), (float *)anchor_in.data);
    ncnn::Mat anchor_out;
    auto anchor_run = [&] {
        ncnn::Extractor ex = anchor.create_extractor();
        ex.input("the_inputs_blob", anchor_in);
        return ex.extract("FC_bn_blob", anchor_out);
    };

    tnn::Net net;
    if (net.load_param(model.prefix + ".param") != 0 || net.load_model(model.prefix + ".bin") != 0) {
        state.SkipWithError(("our Net cannot load the model: " + net.error()).c_str());
        return;
    }
    tnn::Mat net_in, net_out;
    net_in.create(80, 192, 1);
    std::copy(in_values.begin(), in_values.end(), net_in.data());
    auto net_run = [&] {
        net.input("the_inputs_blob", net_in);
        return net.extract("FC_bn_blob", net_out);
    };

    asr_args_t args = {model.prefix.c_str(), 192, 6, 6, 2, 1};
    cal_asr_param(&args);
    asrp.vocab_cnt = 1250;
    int32_t type, loaded;
    {
        const bench_models::QuietStdout quiet;
        loaded = am_init_model(model.prefix.c_str(), &type);
    }
    if (loaded != 0) {
        state.SkipWithError("am_init_model cannot load the model");
        return;
    }
    int8_t *scores = nullptr;
    uint32_t len = 0;
    auto ours_run = [&] { return am_infer_model(mel.data(), &scores, &len); };

    // Both networks the same: one run of each side, compared.
    if (anchor_run() != 0 || net_run() != 0 || ours_run() != 0) {
        am_deinit_model();
        state.SkipWithError("an inference failed");
        return;
    }
    const size_t n = net_out.total();
    if (anchor_out.total() != n || (size_t)anchor_out.w != (size_t)net_out.w || len != n) {
        am_deinit_model();
        state.SkipWithError("the outputs differ in shape");
        return;
    }
    const float *a = (const float *)anchor_out.data;
    double max_ref = 1.0, max_diff = 0.0;
    int score_diffs = 0;
    for (size_t i = 0; i < n; i++) {
        max_ref = std::max(max_ref, (double)std::fabs(a[i]));
        max_diff = std::max(max_diff, (double)std::fabs(a[i] - net_out.data()[i]));
        score_diffs += scores[i] != to_score(net_out.data()[i]);
    }
    state.counters["rel_diff"] = max_diff / max_ref;
    if (max_diff > tolerance(model.name) * max_ref || score_diffs != 0) {
        am_deinit_model();
        char why[160];
        std::snprintf(why, sizeof why,
                      "outputs disagree: max |ours - ncnn| %.3g of %.3g; %d engine scores differ",
                      max_diff, max_ref, score_diffs);
        state.SkipWithError(why);
        return;
    }

    // Wall time, the thread's processor time, which leaves out what other processes took of
    // the core meanwhile (ncnn runs on the calling thread alone), and the fastest single
    // inference: on a shared machine, the one least disturbed.
    struct Times {
        double wall, cpu, fastest;
    };
    using clock = std::chrono::steady_clock;
    auto timed = [](const std::function<int()> &run, int reps) {
        timespec c0, c1;
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &c0);
        const auto t0 = clock::now();
        auto t = t0;
        double fastest = 1e9;
        for (int r = 0; r < reps; r++) {
            run();
            const auto t1 = clock::now();
            fastest = std::min(fastest, std::chrono::duration<double>(t1 - t).count());
            t = t1;
        }
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &c1);
        const double cpu = (double)(c1.tv_sec - c0.tv_sec) + 1e-9 * (double)(c1.tv_nsec - c0.tv_nsec);
        return Times{std::chrono::duration<double>(t - t0).count() / reps, cpu / reps, fastest};
    };
    const int reps = std::max(1, (int)(kRoundSeconds / std::max(1e-6, timed(anchor_run, 1).wall)));

    const std::function<int()> sides[3] = {anchor_run, ours_run, net_run};
    std::vector<double> ours_ratio, net_ratio, ours_cpu_ratio, net_cpu_ratio, t_anchor, t_ours, t_net;
    double fastest[3] = {1e9, 1e9, 1e9};
    int round = 0;
    for (auto _ : state) {
        Times t[3];
        for (int s = 0; s < 3; s++) {
            const int side = (s + round) % 3;
            t[side] = timed(sides[side], reps);
        }
        round++;
        for (int s = 0; s < 3; s++)
            fastest[s] = std::min(fastest[s], t[s].fastest);
        ours_ratio.push_back(t[1].wall / t[0].wall);
        net_ratio.push_back(t[2].wall / t[0].wall);
        ours_cpu_ratio.push_back(t[1].cpu / t[0].cpu);
        net_cpu_ratio.push_back(t[2].cpu / t[0].cpu);
        t_anchor.push_back(t[0].wall);
        t_ours.push_back(t[1].wall);
        t_net.push_back(t[2].wall);
        state.SetIterationTime(t[1].wall);
    }
    am_deinit_model();

    state.counters["ours/ncnn"] = median(ours_ratio);
    state.counters["net/ncnn"] = median(net_ratio);
    state.counters["ours/ncnn_cpu"] = median(ours_cpu_ratio);
    state.counters["net/ncnn_cpu"] = median(net_cpu_ratio);
    state.counters["ours/ncnn_min"] = fastest[1] / fastest[0];
    state.counters["net/ncnn_min"] = fastest[2] / fastest[0];
    state.counters["ncnn_us"] = median(t_anchor) * 1e6;
    state.counters["ours_us"] = median(t_ours) * 1e6;
    state.counters["net_us"] = median(t_net) * 1e6;
}

} // namespace

int main(int argc, char **argv)
{
    return bench_models::main_with_models(
        argc, argv, {{"ncnn_anchor/", run_model}},
        [](benchmark::internal::Benchmark *b) { b->Iterations(21)->UseManualTime(); });
}
