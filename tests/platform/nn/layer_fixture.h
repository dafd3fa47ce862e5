// Builds one layer of the network runner from its parameter text and weight buffers, for
// layer tests and benchmarks that need no whole network.
#ifndef TOVIK_TESTS_NN_LAYER_FIXTURE_H
#define TOVIK_TESTS_NN_LAYER_FIXTURE_H

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/nn/layer.h"
#include "platform/nn/modelbin_data.h"
#include "platform/nn/paramdict_text.h"

namespace nn_fixture {

// A .bin image, buffer by buffer, each padded to 4 bytes.
struct Weights {
    std::vector<uint8_t> bytes;

    void put(const void *p, size_t n)
    {
        // Grown by resize and filled by memcpy: GCC 12 misjudges the destination of a
        // range insert into a growing vector and warns of an overflow that cannot happen.
        const size_t at = bytes.size();
        bytes.resize((at + n + 3) / 4 * 4, 0);
        if (n)
            std::memcpy(bytes.data() + at, p, n);
    }
    Weights &fp32(const std::vector<float> &v) // tagged
    {
        uint32_t tag = tnn::DataModelBin::kTagFp32;
        put(&tag, 4);
        put(v.data(), v.size() * 4);
        return *this;
    }
    Weights &int8(const std::vector<int8_t> &v) // tagged
    {
        uint32_t tag = tnn::DataModelBin::kTagInt8;
        put(&tag, 4);
        put(v.data(), v.size());
        return *this;
    }
    Weights &raw(const std::vector<float> &v)
    {
        put(v.data(), v.size() * 4);
        return *this;
    }
};

// The layer, or nullptr with the reason in *err (parameters or weights refused).
inline std::unique_ptr<tnn::Layer> make_layer(const std::string &type, const std::string &params,
                                              const Weights &w, std::string *err)
{
    std::unique_ptr<tnn::Layer> layer(tnn::create_layer(type));
    if (!layer) {
        *err = "unknown type " + type;
        return nullptr;
    }
    tnn::ParamDict pd;
    tnn::TextCursor cur(params.data(), params.size());
    if (cur.read_params(pd, *err) != 0)
        return nullptr;
    if (layer->load_param(pd) != 0) {
        *err = layer->error();
        return nullptr;
    }
    tnn::DataModelBin mb(w.bytes.data(), w.bytes.size());
    if (layer->load_model(mb) != 0) {
        *err = layer->error();
        return nullptr;
    }
    return layer;
}

// One forward, with the whole inference's work allowance as the Net grants it per inference:
// without it, repeated runs of one layer would draw down a single allowance until they fail.
inline int run_layer(tnn::Layer &layer, const tnn::Mat &in, tnn::Mat &out)
{
    layer.allow_work(tnn::kMaxInferenceWork);
    std::vector<const tnn::Mat *> bottoms{&in};
    std::vector<tnn::Mat *> tops{&out};
    return layer.forward(bottoms, tops);
}

// Deterministic pseudo-random values in [lo, hi).
inline std::vector<float> values(size_t n, uint32_t seed, float lo = -1.f, float hi = 1.f)
{
    std::vector<float> v(n);
    for (size_t i = 0; i < n; i++) {
        seed = seed * 1664525u + 1013904223u;
        v[i] = lo + (hi - lo) * (float)(seed >> 8) / (float)(1u << 24);
    }
    return v;
}

inline std::vector<int8_t> int8_values(size_t n, uint32_t seed)
{
    std::vector<float> f = values(n, seed, -127.f, 128.f);
    std::vector<int8_t> v(n);
    for (size_t i = 0; i < n; i++)
        v[i] = (int8_t)(int)f[i];
    return v;
}

} // namespace nn_fixture

#endif
