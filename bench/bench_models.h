// The acoustic models the network benchmarks run: the speech-shaped models of the conformance
// corpus, the tone test model the engine's own tests use (one 80 x 8 convolution of stride 8
// onto 1250 classes), and two larger models with 3x3 convolutions whose channels grow the way
// a speech acoustic model's do. Every model reads an 80 x 192 mel window and writes 24 rows of
// 1250 scores, as the engine expects.
#ifndef TOVIK_BENCH_BENCH_MODELS_H
#define TOVIK_BENCH_BENCH_MODELS_H

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "asr_lib/ts_asr.h"
#include "tests/support/nn_corpus.h"
#include "tools/tone_model.h"

namespace bench_models {

struct Model {
    std::string name;
    std::string prefix;      // prefix.param and prefix.bin
    std::string input_file;  // the corpus input tensor, or "" for a synthetic mel window
};

// The nearest value that fp16 holds exactly (ties to even). ncnn stores InnerProduct weights
// as fp16 where the processor converts them (x86 with F16C, most ARM), so a model whose
// weights fp16 holds gives ncnn the same result as an fp32 runner, as in the conformance
// corpus.
inline float fp16_exact(float v)
{
    int e;
    std::frexp(v, &e);
    // 11 significant bits for normal fp16 values, a fixed step of 2^-24 below them.
    const float step = std::ldexp(1.f, std::max(e - 11, -24));
    return std::nearbyint(v / step) * step;
}

// The large model: conv 1->w, pool, conv w->2w, conv 2w->2w, pool, conv 2w->4w, pool, each
// convolution 3x3 with padding 1, followed by BatchNorm and ReLU; then the 24 frames of
// 4w x 10 features through an InnerProduct (weights that fp16 holds) onto 1250 classes. Width
// 16 gives 92 M multiply-adds, width 32 gives 326 M. Returns "" or the reason for failing.
inline std::string write_large_model(const std::string &prefix, int width)
{
    struct Conv {
        int in, out, w, h;
    };
    const int w1 = width, w2 = 2 * width, w3 = 4 * width, classes = 1250, feat = w3 * 10;
    const Conv convs[] = {{1, w1, 80, 192}, {w1, w2, 40, 96}, {w2, w2, 40, 96}, {w2, w3, 20, 48}};

    uint32_t seed = 0x5eed0000u + (uint32_t)width;
    auto uniform = [&seed](float bound) {
        seed = seed * 1664525u + 1013904223u;
        return bound * (2.f * (float)(seed >> 8) / (float)(1u << 24) - 1.f);
    };
    std::FILE *b = std::fopen((prefix + ".bin").c_str(), "wb");
    if (!b)
        return "cannot write " + prefix + ".bin";
    bool ok = true;
    auto put = [&](const std::vector<float> &v, bool tagged) {
        const uint32_t tag = 0;  // plain fp32
        if (tagged)
            ok = ok && std::fwrite(&tag, 4, 1, b) == 1;
        ok = ok && std::fwrite(v.data(), sizeof(float), v.size(), b) == v.size();
    };
    auto random = [&](size_t n, float bound) {
        std::vector<float> v(n);
        for (float &x : v)
            x = uniform(bound);
        return v;
    };
    for (const Conv &c : convs) {
        // Uniform with the variance that keeps ReLU activations at a steady scale.
        put(random((size_t)c.out * c.in * 9, std::sqrt(6.f / (9.f * c.in))), true);
        put(random(c.out, 0.1f), false);
        std::vector<float> slope(c.out), mean(c.out), var(c.out), bias(c.out);
        for (int k = 0; k < c.out; k++) {
            slope[k] = 1.f + uniform(0.2f);
            mean[k] = uniform(0.5f);
            var[k] = 1.f + uniform(0.5f);
            bias[k] = uniform(0.2f);
        }
        put(slope, false), put(mean, false), put(var, false), put(bias, false);
    }
    std::vector<float> dense = random((size_t)classes * feat, std::sqrt(3.f / feat));
    for (float &x : dense)
        x = fp16_exact(x);
    put(dense, true);
    put(random(classes, 1.f), false);
    if (std::fclose(b) != 0 || !ok)
        return "cannot write " + prefix + ".bin";

    std::FILE *p = std::fopen((prefix + ".param").c_str(), "w");
    if (!p)
        return "cannot write " + prefix + ".param";
    std::string text = "Input input 0 1 the_inputs_blob 0=80 1=192 2=1\n";
    std::string blob = "the_inputs_blob";
    auto layer = [&](const std::string &type, const std::string &name, const std::string &params) {
        text += type + " " + name + " 1 1 " + blob + " " + name + "_blob " + params + "\n";
        blob = name + "_blob";
    };
    for (int i = 0; i < 4; i++) {
        const Conv &c = convs[i];
        const std::string n = std::to_string(i + 1);
        layer("Convolution", "conv" + n,
              "0=" + std::to_string(c.out) + " 1=3 4=1 5=1 6=" + std::to_string(c.out * c.in * 9));
        layer("BatchNorm", "bn" + n, "0=" + std::to_string(c.out) + " 1=0.001");
        layer("ReLU", "relu" + n, "");
        if (i != 1)
            layer("Pooling", "pool" + n, "0=0 1=2 2=2");
    }
    layer("Permute", "permute", "0=2");
    layer("Reshape", "reshape", "0=" + std::to_string(feat) + " 1=24");
    text += "InnerProduct dense 1 1 " + blob + " FC_bn_blob 0=" + std::to_string(classes) +
            " 1=1 2=" + std::to_string(classes * feat) + "\n";
    // Every layer has one top: as many blobs as layers.
    const long layers = std::count(text.begin(), text.end(), '\n');
    ok = std::fprintf(p, "7767517\n%ld %ld\n%s", layers, layers, text.c_str()) > 0;
    if (std::fclose(p) != 0 || !ok)
        return "cannot write " + prefix + ".param";
    return "";
}

// Writes the generated models into a folder of its own that lives as long as the program.
class Models {
public:
    Models()
    {
        dir_ = std::filesystem::temp_directory_path().string() + "/tovik_bench_models." +
               std::to_string(getpid());
        std::error_code ec;
        std::filesystem::create_directories(dir_, ec);
        std::vector<std::string> speech;
        for (const auto &e : std::filesystem::directory_iterator(tovik_test::nn_corpus_dir(), ec))
            if (e.path().filename().string().rfind("speech-", 0) == 0)
                speech.push_back(e.path().filename().string());
        std::sort(speech.begin(), speech.end());
        for (const std::string &name : speech) {
            const std::string d = tovik_test::nn_corpus_dir() + "/" + name;
            list_.push_back({name, d + "/model", d + "/in-the_inputs_blob.tensor"});
        }
        add("tone", tone_model::write_model(dir_ + "/tone", 2, 192,
                                            {{"yi1", 500}, {"er4", 1200}, {"san1", 2600}}));
        add("large-92M", write_large_model(dir_ + "/large-92M", 16));
        add("large-326M", write_large_model(dir_ + "/large-326M", 32));
    }
    ~Models()
    {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    const std::vector<Model> &list() const { return list_; }
    const std::vector<std::string> &failures() const { return failures_; }

private:
    void add(const std::string &name, const std::string &why)
    {
        if (why.empty())
            list_.push_back({name, dir_ + "/" + name, ""});
        else
            failures_.push_back(name + ": " + why);
    }
    std::string dir_;
    std::vector<Model> list_;
    std::vector<std::string> failures_;
};

// One benchmark to run on every model, registered as prefix + the model's name.
struct Bench {
    std::string prefix;
    std::function<void(benchmark::State &, const Model &)> run;
};

// The main program of a model benchmark: writes the models, registers each benchmark for each
// model, and runs them. The models are written only once main runs, as the tone model needs
// the front end's tables, which static initialisation builds. `configure` may set each
// benchmark's iterations and timing.
inline int main_with_models(
    int argc, char **argv, const std::vector<Bench> &benches,
    const std::function<void(benchmark::internal::Benchmark *)> &configure = nullptr)
{
    const Models models;
    for (const std::string &why : models.failures())
        std::fprintf(stderr, "model not written: %s\n", why.c_str());
    for (const Bench &b : benches)
        for (const Model &m : models.list()) {
            benchmark::internal::Benchmark *r = benchmark::RegisterBenchmark(
                (b.prefix + m.name).c_str(), [&m, run = b.run](benchmark::State &s) { run(s, m); });
            r->Unit(benchmark::kMicrosecond);
            if (configure)
                configure(r);
        }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

// Sends standard output to /dev/null while it lives (the model runner's load lines would break
// up the benchmark's table).
class QuietStdout {
public:
    QuietStdout()
    {
        std::fflush(stdout);
        saved_ = dup(STDOUT_FILENO);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        close(null);
    }
    ~QuietStdout()
    {
        std::fflush(stdout);
        dup2(saved_, STDOUT_FILENO);
        close(saved_);
    }
    QuietStdout(const QuietStdout &) = delete;
    QuietStdout &operator=(const QuietStdout &) = delete;

private:
    int saved_;
};

// A deterministic mel window with the ridges and spread of real speech bytes.
inline std::vector<uint8_t> mel_window()
{
    std::vector<uint8_t> mel(192 * ASR_MEL_BINS);
    for (size_t i = 0; i < mel.size(); i++)
        mel[i] = (uint8_t)((i * 37 + i / ASR_MEL_BINS * 11) % 256);
    return mel;
}

} // namespace bench_models

#endif
