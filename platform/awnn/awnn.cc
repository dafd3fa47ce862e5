#include "platform/awnn/awnn.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <type_traits>

#if defined(__AVX512F__)
#include <immintrin.h>
#endif

#include "platform/nn/net.h"

namespace {

void report(const std::string &line)
{
    std::fprintf(stderr, "[AWNN ERROR]: %s\n", line.c_str());
}

size_t element_bytes(int data_type) { return data_type == DATA_TYPE_FP32 ? 4 : 1; }

// int8 scores: nearest integer with halves away from zero, saturated; NaN has no nearest
// value and reads as 0. Adding just under one half and truncating rounds exactly like
// std::round for every float in [-128, 127] (checked over all 2^32 bit patterns), and unlike
// std::round it is a vector instruction sequence, so the output loop vectorizes.
inline int8_t to_int8(float v)
{
    v = v == v ? v : 0.f;
    v = std::min(std::max(v, -128.f), 127.f);
    return (int8_t)(int)(v + std::copysign(0.49999997f, v));
}

inline float to_float(float v) { return v; }
inline float to_float(int8_t v) { return v; }
inline float to_output(float v, float *) { return v; }
inline int8_t to_output(float v, int8_t *) { return to_int8(v); }

// A whole output of int8 scores, as to_int8 per value. GCC turns the plain loop's NaN test
// and clamps into mask-register juggling that costs more than the network's transposes, so
// the widest vectors get the same steps written out, lane for lane.
void to_int8_scores(const float *src, int8_t *dst, size_t n)
{
    size_t k = 0;
#if defined(__AVX512F__)
    const __m512 lo = _mm512_set1_ps(-128.f), hi = _mm512_set1_ps(127.f);
    const __m512i sign = _mm512_set1_epi32(INT32_MIN);
    const __m512i half = _mm512_castps_si512(_mm512_set1_ps(0.49999997f));
    auto convert = [&](__m512 v) {
        v = _mm512_maskz_mov_ps(_mm512_cmp_ps_mask(v, v, _CMP_ORD_Q), v);
        v = _mm512_min_ps(_mm512_max_ps(v, lo), hi);
        const __m512i h = _mm512_or_si512(_mm512_and_si512(_mm512_castps_si512(v), sign), half);
        return _mm512_cvttps_epi32(_mm512_add_ps(v, _mm512_castsi512_ps(h)));
    };
    for (; k + 16 <= n; k += 16) {
        const __m512i v = convert(_mm512_loadu_ps(src + k));
        _mm_storeu_si128((__m128i *)(dst + k), _mm512_cvtepi32_epi8(v));
    }
    if (k < n) {
        const __mmask16 m = (__mmask16)((1u << (n - k)) - 1);
        _mm512_mask_cvtepi32_storeu_epi8(dst + k, m, convert(_mm512_maskz_loadu_ps(m, src + k)));
        k = n;
    }
#endif
    for (; k < n; k++)
        dst[k] = to_int8(src[k]);
}

// Input elements into the network's planar blob. An HWC buffer holds the channels of one
// position together; with one channel both layouts are the same flat order.
template <class T>
void to_planes(const T *src, float *dst, size_t plane, int c, bool hwc)
{
    if (!hwc || c == 1) {
        for (size_t k = 0, n = plane * c; k < n; k++)
            dst[k] = to_float(src[k]);
        return;
    }
    for (size_t p = 0; p < plane; p++)
        for (int q = 0; q < c; q++)
            dst[q * plane + p] = to_float(src[p * c + q]);
}

// The network's planar blob into an output buffer of floats or int8 scores.
template <class T>
void from_planes(const float *src, T *dst, size_t plane, int c, bool hwc)
{
    if (!hwc || c == 1) {
        if constexpr (std::is_same<T, int8_t>::value) {
            to_int8_scores(src, dst, plane * c);
        } else {
            for (size_t k = 0, n = plane * c; k < n; k++)
                dst[k] = to_output(src[k], dst);
        }
        return;
    }
    for (size_t p = 0; p < plane; p++)
        for (int q = 0; q < c; q++)
            dst[p * c + q] = to_output(src[q * plane + p], dst);
}

} // namespace

void AWNNInit() {}
void AWNNDeinit() {}

AWNNInstance::AWNNInstance() = default;
AWNNInstance::~AWNNInstance() = default;

int AWNNInstance::create(const AWNNConfig &config)
{
    net_.reset();
    if (config.loadFromBuffer || !config.paramPath || !config.modelPath) {
        report("only loading from paramPath and modelPath is supported.");
        std::fprintf(stderr, "[AWNN ERROR]: fail to create AWNNInstance, check you param.\n");
        return -1;
    }
    std::unique_ptr<tnn::Net> net(new tnn::Net());
    if (net->load_param(config.paramPath) != 0) {
        report(net->error());
        std::fprintf(stderr, "[AWNN ERROR]: fail to create AWNNInstance, check you param.\n");
        return -1;
    }
    if (net->load_model(config.modelPath) != 0) {
        report(net->error());
        std::fprintf(stderr, "[AWNN ERROR]: fail to create AWNNInstance, check your model.\n");
        return -1;
    }
    net_ = std::move(net);
    return 0;
}

void AWNNInstance::destroy() { net_.reset(); }

int AWNNInstance::inference(AWNNSessionConfig &session)
{
    if (session.inputNames.size() != session.inputTensors.size()) {
        std::fprintf(stderr, "[AWNN ERROR]: inputNames.size() != inputTensors.size().\n");
        return -1;
    }
    if (session.outputNames.size() != session.outputTensors.size()) {
        std::fprintf(stderr, "[AWNN ERROR]: outputNames.size() != outputTensors.size().\n");
        return -1;
    }
    if (!net_) {
        report("no network: create the instance first.");
        return -1;
    }
    tnn::Net &net = *net_;
    if (!io_)
        io_ = std::make_unique<tnn::Mat>();
    if (inputs_.size() < session.inputNames.size())
        inputs_.resize(session.inputNames.size());
    for (size_t i = 0; i < session.inputNames.size(); i++) {
        tnn::Mat &m = inputs_[i];
        const std::string &name = session.inputNames[i];
        const AWNNTensorDesc &t = session.inputTensors[i];
        const AWNNTensorDims &d = t.dims;
        if (d.h <= 0 || d.w <= 0 || d.c <= 0 || !t.data) {
            report("input '" + name + "': no data or bad dims.");
            return -1;
        }
        const size_t n = (size_t)d.h * d.w * d.c;
        if (t.size != n * element_bytes(t.dataType)) {
            report("input '" + name + "': size " + std::to_string(t.size) + " does not match dims " +
                   std::to_string(d.h) + "x" + std::to_string(d.w) + "x" + std::to_string(d.c) + ".");
            return -1;
        }
        // The NPU runs fixed shapes: an input must be what the model's Input layer declares.
        const tnn::Net::Shape want = net.declared_shape(name);
        bool fits = want.dims == 0 ||
                    (want.dims == 3 && want.w == d.w && want.h == d.h && want.c == d.c) ||
                    (want.dims == 2 && want.w == d.w && want.h == d.h && d.c == 1) ||
                    (want.dims == 1 && want.w == d.w && d.h == 1 && d.c == 1);
        if (!fits) {
            report("input '" + name + "' is " + std::to_string(d.h) + "x" + std::to_string(d.w) +
                   "x" + std::to_string(d.c) + " (h x w x c), the model expects " +
                   std::to_string(want.h) + "x" + std::to_string(want.w) + "x" +
                   std::to_string(want.c) + ".");
            return -1;
        }
        bool ok = want.dims == 1   ? m.create(d.w)
                  : want.dims == 2 ? m.create(d.w, d.h)
                                   : m.create(d.w, d.h, d.c);
        if (!ok) {
            report("out of memory.");
            return -1;
        }
        const size_t plane = (size_t)d.h * d.w;
        const bool hwc = t.layout == LAYOUT_HWC;
        if (t.dataType == DATA_TYPE_FP32)
            to_planes(static_cast<const float *>(t.data), m.data(), plane, d.c, hwc);
        else
            to_planes(static_cast<const int8_t *>(t.data), m.data(), plane, d.c, hwc);
        if (net.input_swap(name, m) != 0) {
            report(net.error());
            return -1;
        }
    }
    for (size_t i = 0; i < session.outputNames.size(); i++) {
        const std::string &name = session.outputNames[i];
        AWNNTensorDesc &t = session.outputTensors[i];
        const tnn::Mat *r = net.extract_ref(name);
        if (r && r->elemsize != 4)
            r = net.extract(name, *io_) == 0 ? io_.get() : nullptr;
        if (!r) {
            report(net.error());
            return -1;
        }
        const tnn::Mat &m = *r;
        // Rows of a 4-D blob's depth slices follow one another as rows.
        int c = m.dims >= 3 ? m.c : 1;
        int h = m.dims >= 2 ? m.h * m.d : 1;
        int w = m.w;
        const size_t n = m.total();
        const size_t bytes = n * element_bytes(t.dataType);
        if (!t.data || bytes > t.capacity) {
            report("output '" + name + "' needs " + std::to_string(bytes) + " bytes, the buffer holds " +
                   std::to_string(t.data ? t.capacity : 0) + ".");
            return -1;
        }
        const size_t plane = (size_t)h * w;
        const bool hwc = t.layout == LAYOUT_HWC;
        if (t.dataType == DATA_TYPE_FP32)
            from_planes(m.data(), static_cast<float *>(t.data), plane, c, hwc);
        else
            from_planes(m.data(), static_cast<int8_t *>(t.data), plane, c, hwc);
        t.dims.h = h;
        t.dims.w = w;
        t.dims.c = c;
        t.size = bytes;
        t.scale = 1.0f;
    }
    return 0;
}
