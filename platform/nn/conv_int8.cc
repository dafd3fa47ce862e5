#include "platform/nn/conv_int8.h"

#include <algorithm>
#include <cstring>

#include "platform/nn/conv_engine.h"
#include "platform/nn/int8_dot.h"
#include "platform/nn/limits.h"
#include "platform/nn/quantize.h"

#if defined(__AVX512F__) && defined(__AVX512BW__) && defined(__AVX512VL__) && defined(__AVX512VBMI__)
#include <immintrin.h>
#define TNN_CONV_INT8_VBMI 1
#endif

namespace tnn {

namespace {

// Sums per pass of the product: the int32 sums of every channel for one pass stay in L1
// until the epilogue reads them (a quarter of the size measured 1.3 x faster on the layer).
constexpr size_t kInt8PassSums = 16 * 1024;

#ifdef TNN_CONV_INT8_VBMI
// interleave4 for strides 1 and 2, 16 columns at a time: the four rows' bytes for 16 columns
// (16 or 32 bytes each) are loaded side by side and one byte permutation puts each column's
// four bytes together. Loads and stores are masked at the end of a row.
template <int S>
void interleave4_vbmi(uint8_t *dst, const int8_t *const *src, int n)
{
    alignas(64) static const auto index = [] {
        struct Table {
            uint8_t v[64];
        } t{};
        for (int x = 0; x < 16; x++)
            for (int r = 0; r < 4; r++)
                t.v[4 * x + r] = (uint8_t)(r * 16 * S + S * x);
        return t;
    }();
    const __m512i idx = _mm512_load_si512(index.v);
    const __m512i bias = _mm512_set1_epi8((char)0x80);
    for (int x0 = 0; x0 < n; x0 += 16) {
        const int cols = std::min(16, n - x0);
        const int bytes = (cols - 1) * S + 1; // of each row
        __m512i out;
        if (S == 1) {
            const __mmask16 m = (__mmask16)((1u << bytes) - 1);
            __m512i v = _mm512_castsi128_si512(_mm_maskz_loadu_epi8(m, src[0] + x0));
            v = _mm512_inserti32x4(v, _mm_maskz_loadu_epi8(m, src[1] + x0), 1);
            v = _mm512_inserti32x4(v, _mm_maskz_loadu_epi8(m, src[2] + x0), 2);
            v = _mm512_inserti32x4(v, _mm_maskz_loadu_epi8(m, src[3] + x0), 3);
            out = _mm512_permutexvar_epi8(idx, v);
        } else {
            const __mmask32 m = (__mmask32)((1ull << bytes) - 1);
            const size_t at = (size_t)S * x0;
            const __m512i lo = _mm512_inserti64x4(
                _mm512_castsi256_si512(_mm256_maskz_loadu_epi8(m, src[0] + at)),
                _mm256_maskz_loadu_epi8(m, src[1] + at), 1);
            const __m512i hi = _mm512_inserti64x4(
                _mm512_castsi256_si512(_mm256_maskz_loadu_epi8(m, src[2] + at)),
                _mm256_maskz_loadu_epi8(m, src[3] + at), 1);
            out = _mm512_permutex2var_epi8(lo, idx, hi);
        }
        const __mmask64 store = cols == 16 ? ~0ull : (1ull << (4 * cols)) - 1;
        _mm512_mask_storeu_epi8(dst + 4 * x0, store, _mm512_xor_si512(out, bias));
    }
}
#endif

// Four input rows read at a horizontal stride of S, interleaved into runs of four biased
// bytes. A constant stride lets the compiler vectorize the gather.
template <int S>
void interleave4(uint8_t *dst, const int8_t *const *src, int n, int stride)
{
#ifdef TNN_CONV_INT8_VBMI
    if (S == 1 || S == 2) {
        interleave4_vbmi<S>(dst, src, n);
        return;
    }
#endif
    const int st = S > 0 ? S : stride;
    const int8_t *s0 = src[0], *s1 = src[1], *s2 = src[2], *s3 = src[3];
    for (int x = 0; x < n; x++) {
        dst[4 * x] = int8dot::biased(s0[(size_t)x * st]);
        dst[4 * x + 1] = int8dot::biased(s1[(size_t)x * st]);
        dst[4 * x + 2] = int8dot::biased(s2[(size_t)x * st]);
        dst[4 * x + 3] = int8dot::biased(s3[(size_t)x * st]);
    }
}

} // namespace

bool Int8Conv::fits(int ig, int kernel_w, int kernel_h)
{
    const int64_t steps = ((int64_t)ig * kernel_w + 3) / 4 * kernel_h;
    return ig > 0 && kernel_w > 0 && kernel_h > 0 && steps <= int8dot::kMaxSteps;
}

void Int8Conv::prepare(const float *weight, int num_output, int group, int ig, int kernel_w,
                       int kernel_h, int stride_w, int stride_h, int dilation_w, int dilation_h)
{
    num_output_ = num_output, group_ = group, ig_ = ig;
    kernel_w_ = kernel_w, kernel_h_ = kernel_h;
    stride_w_ = stride_w, stride_h_ = stride_h;
    dilation_w_ = dilation_w, dilation_h_ = dilation_h;
    lanes_ = ig * kernel_w;
    planes_ = (lanes_ + 3) / 4;
    steps_ = kernel_h * planes_;
    // Lanes past the last (ig, kx) pair weigh nothing, whatever their bytes hold.
    a_.assign((size_t)num_output * steps_ * 4, 0);
    for (int o = 0; o < num_output; o++)
        for (int ky = 0; ky < kernel_h; ky++)
            for (int l = 0; l < lanes_; l++) {
                const int q = l / kernel_w, kx = l % kernel_w;
                const float v = weight[(((size_t)o * ig + q) * kernel_h + ky) * kernel_w + kx];
                a_[((size_t)o * steps_ + (size_t)ky * planes_ + l / 4) * 4 + l % 4] = (int8_t)(int)v;
            }
    off_.assign(steps_, 0);
    packed_.clear();
}

void Int8Conv::clear()
{
    steps_ = 0;
    a_.clear();
    off_.clear();
    packed_.clear();
    zeros_.clear();
}

uint64_t Int8Conv::packed_bytes(int Hp, int outw) const
{
    const int64_t rows = ((int64_t)Hp + stride_h_ - 1) / stride_h_ * stride_h_;
    uint64_t bytes = 0;
    if (!checked_product({group_, planes_, rows, outw, 4}, UINT64_MAX / 2, &bytes))
        return UINT64_MAX;
    return bytes;
}

void Int8Conv::pack(const int8_t *padded, int Wp, int Hp, int outw)
{
    // Rows of one phase (row modulo the vertical stride) follow one another.
    const int per_phase = (Hp + stride_h_ - 1) / stride_h_;
    const int rows = per_phase * stride_h_;
    const size_t plane_in = (size_t)Wp * Hp;
    const size_t row_bytes = (size_t)outw * 4;
    packed_.resize((size_t)group_ * planes_ * rows * row_bytes);
    // Lanes past the last (input channel, kernel column) pair read a row of zeros.
    if (lanes_ % 4 != 0)
        zeros_.resize(std::max(zeros_.size(), (size_t)Wp), 0);
    // Group g's planes follow those of group g - 1; plane qg is plane qg % planes_ of group
    // qg / planes_, over its ig input channels.
    for (int qg = 0; qg < group_ * planes_; qg++) {
        const int q = qg % planes_;
        const int8_t *gin = padded + plane_in * ig_ * (qg / planes_);
        const int8_t *src[4];
        int real = 0;
        for (int t = 0; t < 4; t++) {
            const int l = 4 * q + t;
            if (l < lanes_) {
                src[t] = gin + plane_in * (l / kernel_w_) + (size_t)(l % kernel_w_) * dilation_w_;
                real++;
            } else {
                src[t] = nullptr;
            }
        }
        for (int sr = 0; sr < rows; sr++) {
            const int r = sr % per_phase * stride_h_ + sr / per_phase;
            if (r >= Hp)
                continue; // no output row reads it
            uint8_t *dst = packed_.data() + ((size_t)qg * rows + sr) * row_bytes;
            const size_t at = (size_t)Wp * r;
            const int8_t *s[4];
            for (int t = 0; t < 4; t++)
                s[t] = t < real ? src[t] + at : zeros_.data();
            if (stride_w_ == 1)
                interleave4<1>(dst, s, outw, 1);
            else if (stride_w_ == 2)
                interleave4<2>(dst, s, outw, 2);
            else
                interleave4<0>(dst, s, outw, stride_w_);
        }
    }
    // Output row y reads, under kernel row ky, input row y * stride_h + ky * dilation_h:
    // stored row (phase, y + ky * dilation_h / stride_h), one window for all positions.
    for (int ky = 0; ky < kernel_h_; ky++) {
        const int d = ky * dilation_h_;
        const int first = d % stride_h_ * per_phase + d / stride_h_;
        for (int q = 0; q < planes_; q++)
            off_[(size_t)ky * planes_ + q] = (ptrdiff_t)(((size_t)q * rows + first) * row_bytes);
    }
}

int8dot::Problem Int8Conv::problem(int g, size_t n0, int n, int32_t *c, size_t ldc) const
{
    const int og = num_output_ / group_;
    const size_t group_bytes = packed_.size() / group_;
    int8dot::Problem p;
    p.a = a_.data() + (size_t)og * g * steps_ * 4;
    p.rows = og;
    p.steps = steps_;
    p.b = packed_.data() + group_bytes * g + 4 * n0;
    p.off = off_.data();
    p.cols = n;
    p.c = c;
    p.ldc = ldc;
    return p;
}

void Int8Conv::sums(int g, size_t n0, int n, int32_t *c, size_t ldc) const
{
    int8dot::multiply(problem(g, n0, n, c, ldc));
}

void Int8Conv::finished(int g, size_t n0, int n, int32_t *c, size_t ldc,
                        const int8dot::RowOutput &o) const
{
    int8dot::multiply_finished(problem(g, n0, n, c, ldc), o);
}

void pad_int8(const int8_t *in, int w, int h, int c, int l, int r, int t, int b, int8_t pv,
              int8_t *dst)
{
    const int Wp = w + l + r, Hp = h + t + b;
    const size_t plane = (size_t)Wp * Hp;
    // One fill of the whole image costs less than a fill per border of every row.
    if (l || r || t || b)
        std::memset(dst, pv, plane * c);
    for (int q = 0; q < c; q++)
        for (int y = 0; y < h; y++)
            std::memcpy(dst + plane * q + (size_t)Wp * (t + y) + l, in + ((size_t)q * h + y) * w, w);
}

// The int8 path of a convolution; false when the repacked image would pass the
// buffer limit, and the float-GEMM path runs instead.
bool ConvEngine::run_int8(const void *in, bool in_int8, int w, int h, int c, int l, int r, int t,
                          int b, int outw, int outh, void *out)
{
    const int Wp = w + l + r, Hp = h + t + b;
    const size_t plane = (size_t)Wp * Hp;
    if (!fits_blob((uint64_t)plane * c, 1) || i8conv_.packed_bytes(Hp, outw) > kMaxBlobBytes)
        return false;
    // An fp32 input is quantized in one pass over the whole blob, before the rows are framed:
    // a loop per row spends much of its time on the row's tail.
    const int8_t *in8 = static_cast<const int8_t *>(in);
    if (!in_int8) {
        const size_t n = (size_t)w * h * c;
        quant8_.resize(n);
        quantize_into(static_cast<const float *>(in), n, bottom_scale_, quant8_.data());
        in8 = quant8_.data();
    }
    padded8_.resize(plane * c);
    pad_int8(in8, w, h, c, l, r, t, b, (int8_t)int8_pad_value(pad_value), padded8_.data());
    i8conv_.pack(padded8_.data(), Wp, Hp, outw);

    float *out_f = requantize ? nullptr : static_cast<float *>(out);
    int8_t *out_i8 = requantize ? static_cast<int8_t *>(out) : nullptr;
    const size_t total = (size_t)outw * outh;
    const int og = num_output / group;
    const size_t pass = std::max<size_t>(64, kInt8PassSums / og / 64 * 64);
    sums_.resize(pass * og);
    const bool in_registers = act.type == Activation::kNone || act.type == Activation::kReLU;
    acc_.resize(pass);
    for (size_t n0 = 0; n0 < total; n0 += pass) {
        const int n = (int)std::min(pass, total - n0);
        for (int g = 0; g < group; g++) {
            if (in_registers) {
                // The plain activations are finished by the product itself, while the sums
                // are still in registers.
                int8dot::RowOutput ro;
                ro.scale = dequant_.data() + (size_t)og * g;
                ro.bias = bias_.data() + (size_t)og * g;
                ro.relu = act.type == Activation::kReLU;
                ro.ldo = total;
                if (out_f) {
                    ro.out_f = out_f + total * og * g + n0;
                } else {
                    ro.out_i8 = out_i8 + total * og * g + n0;
                    ro.out_scale = top_scale_;
                }
                i8conv_.finished(g, n0, n, sums_.data(), pass, ro);
                continue;
            }
            i8conv_.sums(g, n0, n, sums_.data(), pass);
            for (int j = 0; j < og; j++)
                finish_int8(sums_.data() + pass * j, g * og + j, n, n0, total, out_f, out_i8);
        }
    }
    return true;
}

// finish() for int32 sums: the conversion, dequantization and bias in one pass, written
// straight into an fp32 output.
void ConvEngine::finish_int8(const int32_t *sums, int o, size_t n, size_t off, size_t plane,
                             float *out_f, int8_t *out_i8)
{
    const float f = dequant_[o], bias = bias_[o];
    float *dst = out_i8 ? acc_.data() : out_f + plane * o + off;
    if (act.type == Activation::kReLU) {
        for (size_t i = 0; i < n; i++) {
            const float v = (float)sums[i] * f + bias;
            dst[i] = v > 0.f ? v : 0.f;
        }
    } else {
        for (size_t i = 0; i < n; i++)
            dst[i] = (float)sums[i] * f + bias;
        act.apply(dst, n);
    }
    if (out_i8)
        quantize_row(dst, n, top_scale_, out_i8 + plane * o + off);
}

} // namespace tnn
