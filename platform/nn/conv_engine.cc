#include "platform/nn/conv_engine.h"

#include <Eigen/Core>
#include <algorithm>
#include <cstdint>
#include <cmath>
#include <cstring>

#include "platform/nn/int8_dot.h"
#include "platform/nn/quantize.h"
#include "platform/nn/vec.h"

namespace tnn {

namespace {

using MatF = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic>;
using StridedMap = Eigen::Map<MatF, 0, Eigen::OuterStride<>>;
using ConstStridedMap = Eigen::Map<const MatF, 0, Eigen::OuterStride<>>;

// Floats of im2col buffer per band of output rows: small enough to stay in L2 next to the
// weights and the output band, large enough that the GEMM amortises its packing.
constexpr size_t kBandFloats = 48 * 1024;

// Largest GEMM depth that runs on pre-packed weights in a single pass (int8 sums stay exact).
constexpr int kPackedMaxDepth = 1024;
// Floats of packed input windows per pass of the kernel.
constexpr size_t kPackFloats = 64 * 1024;

// Channel counts from which a 3x3 stride-1 fp32 convolution runs faster through Winograd's
// transforms than directly. Measured with the layer benchmarks (x86-64, AVX-512) on 40 x 96
// planes, Winograd's time over the direct one: 4 input channels 1.05 to 1.13, 8 input channels
// 0.97 to 1.06, 16 input channels 0.79 (8 outputs) to 0.70 (32 outputs), 64 input channels
// 0.47 to 0.63. Below 16 input channels the transforms cost what the products save.
constexpr int kWinogradMinInch = 16;
constexpr int kWinogradMinOutch = 8;

// Input channels up to which a 3x3 stride-1 fp32 convolution runs faster directly (Direct3x3)
// than through the GEMM or Winograd's transforms. Measured with the layer benchmarks (x86-64,
// AVX-512), the direct time over the other path's on 40 x 96 planes: 1 to 2 input channels
// 0.56 to 0.62, 4 inputs 0.70 (8 outputs), 8 inputs 0.73 to 0.78 (8 and 16 outputs), 16
// inputs 0.86 (8 outputs) but 1.05 to 1.26 (16 and 32 outputs, against Winograd); 1 input on
// 80 x 192 0.75. With fewer outputs than its block of 8 channels the direct loop loses its
// reuse: 4 inputs to 4 outputs 0.88, 8 inputs to 4 outputs 1.10.
constexpr int kDirectMaxInch = 8;
constexpr int kDirectBlockOutch = 8;
constexpr int kDirectMaxInchFewOut = 4;

// Output channels per group from which a strided fp32 convolution runs on the streaming
// kernel rather than Eigen's GEMM.
constexpr int kStreamMinOutch = 8;

// The im2col matrix of a stride-1 convolution without building it: row i (a pixel of the
// padded-width output) and column k (input channel, ky, kx) is the padded input at i plus a
// fixed offset per column.
struct ShiftedColumns {
    using LinearMapper = int; // required by the packer's declaration, never used
    const float *base;
    const gemm::Index *koff;
    float operator()(gemm::Index i, gemm::Index k) const { return base[koff[k] + i]; }
    template <typename Packet>
    Packet loadPacket(gemm::Index i, gemm::Index k) const
    {
        return Eigen::internal::ploadu<Packet>(base + koff[k] + i);
    }
};

// out[i] = init + sum over taps k of w[k] * s[k][i], the taps summed in order. With the tap
// count known at compile time the sum stays in registers across taps and the loop over i
// vectorizes, so each input vector is loaded once per tap and the output stored once.
template <int Taps>
void sum_taps(const float *const *s, const float *w, float init, float *out, size_t len)
{
    for (size_t i = 0; i < len; i++) {
        float a = init;
        for (int k = 0; k < Taps; k++)
            a = std::fma(w[k], s[k][i], a);
        out[i] = a;
    }
}

// The loops, by name (ConvEngine::paths()).
constexpr const char *kPathWinograd = "winograd";
constexpr const char *kPathDirect3x3 = "direct3x3";
constexpr const char *kPathDirect = "direct";                // one input channel per group
constexpr const char *kPathDirectStrided = "direct_strided";
constexpr const char *kPathPacked = "packed";                // stride 1, windows packed in place
constexpr const char *kPathIm2colStream = "im2col_stream";   // strided fp32, weights streamed
constexpr const char *kPathIm2colRows = "im2col_rows";       // strided, channels as rows
constexpr const char *kPathIm2colPacked = "im2col_packed";   // strided, positions as rows
constexpr const char *kPathIm2col = "im2col";                // weights too deep to pack
constexpr const char *kPathIm2colWide = "im2col_wide";       // int8 sums past exact floats
constexpr const char *kPathPlanes = "planes";                // 1x1 reading the input planes
constexpr const char *kPathInt8Dot = "int8_dot";             // int8 dot products (conv_int8.h)

constexpr int kSameUpper = -233;
constexpr int kSameLower = -234;

int64_t extent(int kernel, int dilation) { return (int64_t)dilation * (kernel - 1) + 1; }

} // namespace

std::vector<const char *> ConvEngine::paths()
{
    return {kPathWinograd,   kPathDirect3x3,  kPathDirect,       kPathDirectStrided,
            kPathPacked,     kPathIm2colStream, kPathIm2colRows, kPathIm2colPacked,
            kPathIm2col,     kPathIm2colWide, kPathPlanes,       kPathInt8Dot};
}

size_t ConvEngine::work_bytes() const
{
    return sizeof(float) * (padded_.capacity() + col_.capacity() + acc_.capacity() +
                            res_.capacity() + block_a_.capacity() + block_b_.capacity()) +
           sizeof(double) * acc_wide_.capacity() + sizeof(gemm::Index) * koff_.capacity() +
           quant8_.capacity() + padded8_.capacity() + sizeof(int32_t) * sums_.capacity() +
           wino_.work_bytes() + i8conv_.work_bytes();
}

int ConvEngine::read_params(const ParamDict &pd)
{
    num_output = pd.get(0, 0);
    kernel_w = pd.get(1, 0);
    kernel_h = pd.get(11, kernel_w);
    dilation_w = pd.get(2, 1);
    dilation_h = pd.get(12, dilation_w);
    stride_w = pd.get(3, 1);
    stride_h = pd.get(13, stride_w);
    pad_left = pd.get(4, 0);
    pad_right = pd.get(15, pad_left);
    pad_top = pd.get(14, pad_left);
    pad_bottom = pd.get(16, pad_top);
    pad_value = pd.get(18, 0.f);
    bias_term = pd.get(5, 0);
    weight_data_size = pd.get(6, 0);
    const int int8_scale_term = pd.get(8, 0);
    int8 = int8_scale_term != 0;
    requantize = int8_scale_term > 100;
    return int8_scale_term;
}

std::string ConvEngine::finish_params(const ParamDict &pd)
{
    if (pd.get(19, 0) != 0)
        return "weights from input blobs are not supported";
    std::string why;
    if (!act.load(pd, &why))
        return why;
    return check_params();
}

std::string ConvEngine::forward_planes(const Mat &in, Mat &out, Layer &layer)
{
    if (in.dims > 3)
        return "4-D input is not supported";
    const int w = in.w, h = in.dims >= 2 ? in.h : 1, c = in.dims == 3 ? in.c : 1;
    int outw, outh;
    std::string why;
    if (!output_size(w, h, &outw, &outh, &why))
        return why;
    if (!charge(layer, w, h, c))
        return layer.error();
    if (!out.create_shape(3, outw, outh, 1, num_output, requantize ? 1 : 4))
        return "out of memory";
    const bool in_int8 = in.elemsize == 1;
    if (run(in_int8 ? (const void *)in.data_i8() : (const void *)in.data(), in_int8, w, h, c,
            out.data(), &why) != 0)
        return why;
    return "";
}

std::string ConvEngine::check_params() const
{
    if (num_output <= 0)
        return "num_output must be positive";
    if (group <= 0 || num_output % group != 0)
        return "num_output " + std::to_string(num_output) + " is not a multiple of group " +
               std::to_string(group);
    if (kernel_w <= 0 || kernel_h <= 0)
        return "kernel size must be positive";
    if (dilation_w <= 0 || dilation_h <= 0)
        return "dilation must be positive";
    if (stride_w <= 0 || stride_h <= 0)
        return "stride must be positive";
    if (extent(kernel_w, dilation_w) > INT32_MAX || extent(kernel_h, dilation_h) > INT32_MAX)
        return "kernel extent too large";
    uint64_t per_in = 0;
    if (!checked_product({num_output, kernel_w, kernel_h}, INT32_MAX, &per_in))
        return "num_output x kernel size is larger than any weight_data_size";
    if (weight_data_size <= 0 || weight_data_size % (int64_t)per_in != 0)
        return "weight_data_size " + std::to_string(weight_data_size) +
               " is not a multiple of num_output x kernel size";
    const int pads[4] = {pad_left, pad_right, pad_top, pad_bottom};
    bool any_pos = false, any_neg = false;
    for (int p : pads) {
        any_pos |= p > 0;
        any_neg |= p < 0;
    }
    if (int8 && (weight_scale_count <= 0 || weight_scale_count > num_output))
        return "bad int8 weight scale count";
    if (any_pos && any_neg)
        return "padding mixes explicit amounts with negative values";
    return "";
}

bool ConvEngine::fuse_scale_shift(const std::vector<float> &scale, const std::vector<float> &shift)
{
    if (int8 || (int)scale.size() != num_output || shift.size() != scale.size() ||
        !ep_.scale.empty() || ep_.post.type != 0)
        return false;
    ep_.scale = scale;
    ep_.shift = shift;
    return true;
}

bool ConvEngine::fuse_activation(int type, const std::vector<float> &params)
{
    return !int8 && ep_.post.type == 0 && ep_.post.set(type, params);
}

int ConvEngine::load(ModelBin &mb, std::string *why)
{
    ep_ = ConvEpilogue();
    ep_.act = act;
    const int kk = kernel_w * kernel_h;
    inch_per_group = weight_data_size / (num_output * kk);
    const int ig = inch_per_group;
    const size_t K = (size_t)ig * kk;

    Mat w;
    if (mb.load(weight_data_size, 0, w) != 0 || w.total() != (size_t)weight_data_size) {
        *why = "weight data (" + std::to_string(weight_data_size) + " values) cannot be read";
        return -1;
    }
    const bool w_int8 = w.elemsize == 1;
    if (w_int8 && !int8) {
        *why = "int8 weights in a layer without int8_scale_term";
        return -1;
    }
    weight_.resize(weight_data_size);
    if (w_int8) {
        const int8_t *p = w.data_i8();
        for (int i = 0; i < weight_data_size; i++)
            weight_[i] = p[i];
    } else {
        std::memcpy(weight_.data(), w.data(), sizeof(float) * weight_data_size);
    }

    bias_.assign(num_output, 0.f);
    if (bias_term) {
        Mat b;
        if (mb.load(num_output, 1, b) != 0 || b.total() != (size_t)num_output) {
            *why = "bias data cannot be read";
            return -1;
        }
        std::memcpy(bias_.data(), b.data(), sizeof(float) * num_output);
    }

    if (int8) {
        const int count = weight_scale_count;
        Mat ws, bs;
        if (mb.load(count, 1, ws) != 0 || ws.total() != (size_t)count || mb.load(1, 1, bs) != 0 ||
            bs.total() != 1) {
            *why = "int8 scales cannot be read";
            return -1;
        }
        bottom_scale_ = bs.data()[0];
        if (requantize) {
            Mat ts;
            if (mb.load(1, 1, ts) != 0 || ts.total() != 1) {
                *why = "int8 output scale cannot be read";
                return -1;
            }
            top_scale_ = ts.data()[0];
        }
        dequant_.resize(num_output);
        for (int o = 0; o < num_output; o++) {
            const float s = ws.data()[(int64_t)o * count / num_output];
            dequant_[o] = s == 0.f ? 0.f : 1.f / (bottom_scale_ * s);
            if (!w_int8) {
                float *row = weight_.data() + o * K;
                for (size_t k = 0; k < K; k++)
                    row[k] = quantize_to_float(row[k] * s);
            }
        }
    }

    const int og = num_output / group;
    const size_t depth = K;
    wpacked_.clear();
    wrows_.clear();
    stream_.clear();
    channels_last_ = false;
    wino_.clear();
    direct3x3_.clear();
    i8conv_.clear();
    if (int8 && int8dot::enabled() && Int8Conv::fits(ig, kernel_w, kernel_h)) {
        i8conv_.prepare(weight_.data(), num_output, group, ig, kernel_w, kernel_h, stride_w,
                        stride_h, dilation_w, dilation_h);
        return 0;
    }
    if (!int8 && group == 1 && kernel_w == 3 && kernel_h == 3 && stride_w == 1 && stride_h == 1 &&
        dilation_w == 1 && dilation_h == 1) {
        if (ig <= kDirectMaxInch && (og >= kDirectBlockOutch || ig <= kDirectMaxInchFewOut)) {
            direct3x3_.prepare(weight_.data(), num_output, ig);
            return 0;
        }
        if (ig >= kWinogradMinInch && og >= kWinogradMinOutch) {
            wino_.prepare(weight_.data(), num_output, ig);
            return 0;
        }
    }
    // A strided convolution has few output positions for its weights (a classifier over
    // frames has a couple of dozen against a thousand classes): in fp32 it streams the
    // weights once per tile of positions.
    if (!int8 && (stride_w != 1 || stride_h != 1) && og >= kStreamMinOutch) {
        stream_.resize(group);
        for (int g = 0; g < group; g++)
            stream_[g].prepare(weight_.data() + depth * og * g, og, (int)depth);
        return 0;
    }
    // Packed panels carry a little slack each; with very many groups (depthwise) they could
    // outgrow the weights many times over, and the unpacked paths serve as well.
    uint64_t packed_bytes = 0;
    if (depth <= (size_t)kPackedMaxDepth &&
        checked_product({group, (int64_t)(depth * og + gemm::kSlack), 4}, kMaxBlobBytes,
                        &packed_bytes)) {
        // A strided convolution has few output positions for its weights (a classifier over
        // frames has a couple of dozen against a thousand classes); with enough output
        // channels to fill the kernel's row panels, the channels take the rows.
        const bool channel_rows = (stride_w != 1 || stride_h != 1) && og >= gemm::kMr;
        if (channel_rows)
            wrows_.resize(group);
        else
            wpacked_.resize(group);
        for (int g = 0; g < group; g++) {
            const float *wg = weight_.data() + depth * og * g;
            if (channel_rows) {
                // One panel deep: splitting the depth measured no faster (the few positions
                // keep the kernel's right-hand side in L1 whole).
                wrows_[g].pack(wg, og, (gemm::Index)depth, (gemm::Index)depth);
            } else {
                wpacked_[g].assign(depth * og + gemm::kSlack, 0.f);
                gemm::PackRhs()(wpacked_[g].data(), gemm::ConstMapper(wg, (gemm::Index)depth),
                                (gemm::Index)depth, og);
            }
        }
    }
    return 0;
}

void ConvEngine::resolve_pad(int w, int h, int *l, int *r, int *t, int *b, bool pad) const
{
    *l = *r = *t = *b = 0;
    if (!pad)
        return;
    if (pad_left > 0 || pad_right > 0 || pad_top > 0 || pad_bottom > 0) {
        *l = pad_left, *r = pad_right, *t = pad_top, *b = pad_bottom;
        return;
    }
    const bool upper = pad_left == kSameUpper && pad_right == kSameUpper &&
                       pad_top == kSameUpper && pad_bottom == kSameUpper;
    const bool lower = pad_left == kSameLower && pad_right == kSameLower &&
                       pad_top == kSameLower && pad_bottom == kSameLower;
    if (!upper && !lower)
        return;
    // A kernel extent below the stride would give a negative total; no padding then.
    int64_t wpad = extent(kernel_w, dilation_w) + (int64_t)(w - 1) / stride_w * stride_w - w;
    int64_t hpad = extent(kernel_h, dilation_h) + (int64_t)(h - 1) / stride_h * stride_h - h;
    wpad = std::max<int64_t>(wpad, 0);
    hpad = std::max<int64_t>(hpad, 0);
    if (upper) {
        *l = (int)(wpad / 2), *r = (int)(wpad - wpad / 2);
        *t = (int)(hpad / 2), *b = (int)(hpad - hpad / 2);
    } else {
        *l = (int)(wpad - wpad / 2), *r = (int)(wpad / 2);
        *t = (int)(hpad - hpad / 2), *b = (int)(hpad / 2);
    }
}

bool ConvEngine::charge(Layer &layer, int w, int h, int c) const
{
    int l, r, t, b;
    resolve_pad(w, h, &l, &r, &t, &b);
    const int64_t Wp = (int64_t)w + l + r, Hp = (int64_t)h + t + b;
    const int64_t outw = (Wp - extent(kernel_w, dilation_w)) / stride_w + 1;
    const int64_t outh = (Hp - extent(kernel_h, dilation_h)) / stride_h + 1;
    // The stride-1 loops compute whole rows of the padded width and drop the columns past
    // outw, which a wide dilated kernel makes most of the row.
    const int64_t width = stride_w == 1 && stride_h == 1 ? Wp : outw;
    if (!layer.charge({width, outh, num_output, inch_per_group, kernel_w, kernel_h}))
        return false;
    // Quantizing or padding copies the input into a padded image first, which padding can
    // make far larger than the input and the output.
    return !(int8 || l || r || t || b) || layer.charge({Wp, Hp, c});
}

bool ConvEngine::output_size(int w, int h, int *outw, int *outh, std::string *why, bool pad) const
{
    int l, r, t, b;
    resolve_pad(w, h, &l, &r, &t, &b, pad);
    const int64_t wp = (int64_t)w + l + r, hp = (int64_t)h + t + b;
    const int64_t kw = extent(kernel_w, dilation_w), kh = extent(kernel_h, dilation_h);
    if (w <= 0 || h <= 0 || wp < kw || hp < kh) {
        *why = "input " + std::to_string(w) + "x" + std::to_string(h) +
               " (padded) is smaller than the kernel extent " + std::to_string(kw) + "x" +
               std::to_string(kh);
        return false;
    }
    // The padded image is a work buffer of its own (and its sizes are ints).
    uint64_t plane = 0;
    if (!checked_product({wp, hp, 4}, kMaxBlobBytes, &plane)) {
        *why = "padded input " + std::to_string(wp) + "x" + std::to_string(hp) +
               " exceeds the limit of one buffer (" + mib(kMaxBlobBytes) + ")";
        return false;
    }
    *outw = (int)((wp - kw) / stride_w + 1);
    *outh = (int)((hp - kh) / stride_h + 1);
    return true;
}

bool ConvEngine::write_channels_last(bool commit)
{
    // Only the streaming kernel stores channels together; a strided convolution with one
    // input channel per group takes the direct loop instead (run()).
    if (stream_.empty() || (inch_per_group == 1 && group > 1))
        return false;
    channels_last_ = channels_last_ || commit;
    return true;
}

int ConvEngine::run(const void *in, bool in_int8, int w, int h, int c, void *out, std::string *why,
                    bool pad)
{
    if (in_int8 && !int8) {
        *why = "an int8 blob can only feed a quantized convolution";
        return -1;
    }
    if (c != input_channels()) {
        *why = "input has " + std::to_string(c) + " channels, the weights expect " +
               std::to_string(input_channels());
        return -1;
    }
    int outw, outh;
    if (!output_size(w, h, &outw, &outh, why, pad))
        return -1;
    // The GEMM's im2col buffer holds at least one output row of every kernel column.
    uint64_t band = 0;
    if (!checked_product({inch_per_group, kernel_w, kernel_h, outw, 4}, kMaxBlobBytes, &band)) {
        *why = "the im2col rows of an output " + std::to_string(outw) +
               " wide exceed the limit of one buffer (" + mib(kMaxBlobBytes) + ")";
        return -1;
    }
    int l, r, t, b;
    resolve_pad(w, h, &l, &r, &t, &b, pad);
    const int Wp = w + l + r, Hp = h + t + b;
    if (i8conv_.ready() && run_int8(in, in_int8, w, h, c, l, r, t, b, outw, outh, out)) {
        path_ = kPathInt8Dot;
        return 0;
    }
    float *out_f = requantize ? nullptr : static_cast<float *>(out);
    int8_t *out_i8 = requantize ? static_cast<int8_t *>(out) : nullptr;
    if (wino_.ready()) {
        // fp32 only: it pads as it reads.
        path_ = kPathWinograd;
        wino_.run({static_cast<const float *>(in), w, h, l, t, Wp, Hp, pad_value}, bias_.data(),
                  ep_, out_f);
        return 0;
    }

    // The GEMM and the direct loop read a padded fp32 image; int8 layers quantize while
    // padding (padding comes after quantization), fp32 layers without padding read the input.
    const float *src = static_cast<const float *>(in);
    if (int8 || in_int8 || l || r || t || b) {
        const size_t plane = (size_t)Wp * Hp;
        if (!fits_blob((uint64_t)plane * c, 4)) {
            *why = "padded input of " + std::to_string(c) + " channels of " + std::to_string(Wp) +
                   "x" + std::to_string(Hp) + " exceeds the limit of one buffer (" +
                   mib(kMaxBlobBytes) + ")";
            return -1;
        }
        padded_.resize(plane * c);
        const float pv = int8 ? int8_pad_value(pad_value) : pad_value;
        for (int q = 0; q < c; q++) {
            float *dst = padded_.data() + plane * q;
            std::fill(dst, dst + (size_t)Wp * t, pv);
            for (int y = 0; y < h; y++) {
                float *row = dst + (size_t)Wp * (t + y);
                std::fill(row, row + l, pv);
                const size_t off = ((size_t)q * h + y) * w;
                if (in_int8) {
                    const int8_t *s = static_cast<const int8_t *>(in) + off;
                    for (int x = 0; x < w; x++)
                        row[l + x] = s[x];
                } else if (int8) {
                    const float *s = static_cast<const float *>(in) + off;
                    const float bs = bottom_scale_;
                    for (int x = 0; x < w; x++)
                        row[l + x] = quantize_to_float(s[x] * bs);
                } else {
                    std::memcpy(row + l, static_cast<const float *>(in) + off, sizeof(float) * w);
                }
                std::fill(row + l + w, row + Wp, pv);
            }
            std::fill(dst + (size_t)Wp * (t + h), dst + plane, pv);
        }
        src = padded_.data();
    }

    const int kk = kernel_w * kernel_h;
    const bool stride1 = stride_w == 1 && stride_h == 1;
    if (direct3x3_.ready()) {
        path_ = kPathDirect3x3;
        direct3x3_.run(src, Wp, Hp, bias_.data(), ep_, out_f);
    } else if (inch_per_group == 1 && (group > 1 || stride1) && !(int8 && kk > kExactInt8Terms)) {
        path_ = stride1 ? kPathDirect : kPathDirectStrided;
        run_direct(src, Wp, Hp, outw, outh, out_f, out_i8);
    } else if (stride1 && !wpacked_.empty()) {
        path_ = kPathPacked;
        run_packed(src, Wp, Hp, outw, outh, out_f, out_i8);
    } else {
        run_gemm(src, Wp, Hp, outw, outh, out_f, out_i8);
    }
    return 0;
}

// Dequantizes n int8 accumulations of output channel o, adds bias, activates, and stores
// them (fp32, or requantized int8) at offset off of channel o's plane.
void ConvEngine::finish(float *acc, int o, size_t n, size_t off, size_t plane, float *out_f,
                        int8_t *out_i8)
{
    const float f = dequant_[o], bias = bias_[o];
    for (size_t i = 0; i < n; i++)
        acc[i] = acc[i] * f + bias;
    act.apply(acc, n);
    if (out_i8) {
        quantize_row(acc, n, top_scale_, out_i8 + plane * o + off);
    } else {
        std::memcpy(out_f + plane * o + off, acc, sizeof(float) * n);
    }
}

void ConvEngine::run_packed(const float *src, int Wp, int Hp, int outw, int outh, float *out_f,
                            int8_t *out_i8)
{
    const int ig = inch_per_group, og = num_output / group;
    const gemm::Index K = (gemm::Index)ig * kernel_w * kernel_h;
    const size_t plane_in = (size_t)Wp * Hp, plane_out = (size_t)outw * outh;
    // Output pixel (y, x) is row y * Wp + x; the columns x >= outw of each padded-width row
    // are computed and dropped.
    const gemm::Index rows_total = (gemm::Index)(outh - 1) * Wp + outw;
    // A block never has more rows than the image: the result buffer holds a block of every
    // output channel, which for a small image with many channels would otherwise be huge.
    const gemm::Index mc = std::min<gemm::Index>(
        std::max<gemm::Index>(gemm::kMr, (gemm::Index)(kPackFloats / K) / gemm::kMr * gemm::kMr),
        (rows_total + gemm::kMr - 1) / gemm::kMr * gemm::kMr);

    koff_.resize(K);
    for (int q = 0, k = 0; q < ig; q++)
        for (int ky = 0; ky < kernel_h; ky++)
            for (int kx = 0; kx < kernel_w; kx++)
                koff_[k++] = (gemm::Index)(plane_in * q + (size_t)Wp * ky * dilation_h +
                                           (size_t)kx * dilation_w);
    block_a_.resize((size_t)mc * K + gemm::kSlack);
    res_.resize((size_t)mc * og);

    for (int g = 0; g < group; g++) {
        const float *gin = src + plane_in * ig * g;
        for (gemm::Index i0 = 0; i0 < rows_total; i0 += mc) {
            const gemm::Index m = std::min(mc, rows_total - i0);
            gemm::PackLhs<ShiftedColumns>()(block_a_.data(), ShiftedColumns{gin + i0, koff_.data()},
                                            K, m);
            for (int j = 0; j < og; j++)
                std::fill(res_.data() + (size_t)m * j, res_.data() + (size_t)m * (j + 1),
                          int8 ? 0.f : bias_[g * og + j]);
            gemm::Kernel()(gemm::ResMapper(res_.data(), m), block_a_.data(), wpacked_[g].data(), m,
                           K, og, 1.f);

            // Store the pixels of each padded-width row segment in this block.
            for (gemm::Index i = i0; i < i0 + m;) {
                const gemm::Index y = i / Wp, x = i % Wp;
                const gemm::Index row_end = std::min<gemm::Index>(y * Wp + Wp, i0 + m);
                if (x < outw) {
                    const gemm::Index len = std::min<gemm::Index>(outw - x, row_end - i);
                    const size_t off = (size_t)y * outw + x;
                    for (int j = 0; j < og; j++) {
                        float *r = res_.data() + (size_t)m * j + (i - i0);
                        const int o = g * og + j;
                        if (int8) {
                            finish(r, o, len, off, plane_out, out_f, out_i8);
                        } else {
                            ep_.apply(o, r, len);
                            std::memcpy(out_f + plane_out * o + off, r, sizeof(float) * len);
                        }
                    }
                }
                i = row_end;
            }
        }
    }
}

void ConvEngine::run_direct(const float *src, int Wp, int Hp, int outw, int outh, float *out_f,
                            int8_t *out_i8)
{
    const int og = num_output / group;
    const int kk = kernel_w * kernel_h;
    const size_t plane_in = (size_t)Wp * Hp, plane_out = (size_t)outw * outh;
    if (stride_w == 1 && stride_h == 1) {
        // Output pixel (y, x) and its input for kernel offset (ky, kx) are the same distance
        // apart in the padded plane for every pixel, so each offset is one long multiply-add
        // over a band of padded-width rows (the columns past outw are computed and dropped).
        const int band = std::max(1, 4096 / Wp);
        acc_.resize((size_t)band * Wp);
        for (int o = 0; o < num_output; o++) {
            const float *in = src + plane_in * (o / og);
            const float *wk = weight_.data() + (size_t)o * kk;
            for (int y0 = 0; y0 < outh; y0 += band) {
                const int rows = std::min(band, outh - y0);
                const size_t len = (size_t)rows * Wp - (Wp - outw);
                float *acc = acc_.data();
                const float init = int8 ? 0.f : bias_[o];
                const float *base = in + (size_t)Wp * y0;
                if (kk == 9 || kk == 1) {
                    const float *taps[9];
                    for (int ky = 0, k = 0; ky < kernel_h; ky++)
                        for (int kx = 0; kx < kernel_w; kx++)
                            taps[k++] = base + (size_t)Wp * ky * dilation_h + (size_t)kx * dilation_w;
                    if (kk == 9)
                        sum_taps<9>(taps, wk, init, acc, len);
                    else
                        sum_taps<1>(taps, wk, init, acc, len);
                } else {
                    std::fill(acc, acc + len, init);
                    for (int ky = 0; ky < kernel_h; ky++) {
                        for (int kx = 0; kx < kernel_w; kx++) {
                            const float wv = wk[ky * kernel_w + kx];
                            const float *s = base + (size_t)Wp * ky * dilation_h + (size_t)kx * dilation_w;
                            for (size_t i = 0; i < len; i++)
                                acc[i] = std::fma(wv, s[i], acc[i]);
                        }
                    }
                }
                for (int r = 0; r < rows; r++) {
                    float *row = acc + (size_t)Wp * r;
                    const size_t off = (size_t)outw * (y0 + r);
                    if (int8) {
                        finish(row, o, outw, off, plane_out, out_f, out_i8);
                    } else {
                        ep_.apply(o, row, outw);
                        std::memcpy(out_f + plane_out * o + off, row, sizeof(float) * outw);
                    }
                }
            }
        }
        return;
    }
    if (int8)
        acc_.resize(outw);
    for (int o = 0; o < num_output; o++) {
        const float *in = src + plane_in * (o / og);
        const float *wk = weight_.data() + (size_t)o * kk;
        for (int oy = 0; oy < outh; oy++) {
            float *row = int8 ? acc_.data() : out_f + plane_out * o + (size_t)outw * oy;
            std::fill(row, row + outw, int8 ? 0.f : bias_[o]);
            for (int ky = 0; ky < kernel_h; ky++) {
                const float *srow = in + (size_t)Wp * ((size_t)oy * stride_h + (size_t)ky * dilation_h);
                for (int kx = 0; kx < kernel_w; kx++) {
                    const float wv = wk[ky * kernel_w + kx];
                    const float *s = srow + (size_t)kx * dilation_w;
                    for (int x = 0; x < outw; x++)
                        row[x] += wv * s[(size_t)x * stride_w];
                }
            }
            if (int8)
                finish(row, o, outw, (size_t)outw * oy, plane_out, out_f, out_i8);
            else
                ep_.apply(o, row, outw);
        }
    }
}

void ConvEngine::run_gemm(const float *src, int Wp, int Hp, int outw, int outh, float *out_f,
                          int8_t *out_i8)
{
    const int ig = inch_per_group, og = num_output / group;
    const int kk = kernel_w * kernel_h;
    const Eigen::Index K = (Eigen::Index)ig * kk;
    const size_t plane_in = (size_t)Wp * Hp, plane_out = (size_t)outw * outh;
    // A 1x1 stride-1 convolution without padding reads its input planes as they are.
    const bool direct_cols = kk == 1 && stride_w == 1 && stride_h == 1 && Wp == outw && Hp == outh;
    const int band_rows = (int)std::max<size_t>(1, kBandFloats / ((size_t)K * outw));
    path_ = !stream_.empty()                ? kPathIm2colStream
            : !wrows_.empty()               ? kPathIm2colRows
            : !wpacked_.empty()             ? kPathIm2colPacked
            : direct_cols                   ? kPathPlanes
            : int8 && K > kExactInt8Terms   ? kPathIm2colWide
                                            : kPathIm2col;

    for (int g = 0; g < group; g++) {
        const float *gin = src + plane_in * ig * g;
        Eigen::Map<const MatF> wg(weight_.data() + (size_t)K * og * g, K, og);
        for (int oy0 = 0; oy0 < outh; oy0 += band_rows) {
            const int rows = std::min(band_rows, outh - oy0);
            const Eigen::Index nt = (Eigen::Index)rows * outw;
            const size_t n0 = (size_t)oy0 * outw;
            const float *cols;
            Eigen::Index col_stride;
            if (direct_cols) {
                cols = gin + n0;
                col_stride = (Eigen::Index)plane_in;
            } else {
                col_.resize((size_t)K * nt);
                float *dst = col_.data();
                for (int q = 0; q < ig; q++) {
                    const float *pin = gin + plane_in * q;
                    for (int ky = 0; ky < kernel_h; ky++) {
                        const float *sy = pin + (size_t)Wp * ((size_t)oy0 * stride_h +
                                                              (size_t)ky * dilation_h);
                        int kx0 = 0;
                        if (outw == 1 && dilation_w == 1) {
                            // One output column: each output row reads a run of kernel_w
                            // values, and the columns are their transpose, 8 x 8 at a time.
                            const size_t step = (size_t)Wp * stride_h;
                            const int r8 = rows / 8 * 8;
                            for (; kx0 + 8 <= kernel_w; kx0 += 8, dst += 8 * rows) {
                                for (int r = 0; r < r8; r += 8)
                                    transpose8x8(sy + r * step + kx0, step, dst + r, rows);
                                for (int k = 0; k < 8; k++)
                                    for (int r = r8; r < rows; r++)
                                        dst[k * rows + r] = sy[r * step + kx0 + k];
                            }
                        }
                        for (int kx = kx0; kx < kernel_w; kx++) {
                            const float *s0 = sy + (size_t)kx * dilation_w;
                            if (outw == 1) {
                                const size_t step = (size_t)Wp * stride_h;
                                for (int r = 0; r < rows; r++)
                                    dst[r] = s0[r * step];
                                dst += rows;
                                continue;
                            }
                            for (int r = 0; r < rows; r++) {
                                const float *s = s0 + (size_t)Wp * r * stride_h;
                                if (stride_w == 1) {
                                    std::memcpy(dst, s, sizeof(float) * outw);
                                } else if (stride_w == 2) {
                                    // A constant stride lets this vectorize.
                                    for (int x = 0; x < outw; x++)
                                        dst[x] = s[2 * x];
                                } else {
                                    for (int x = 0; x < outw; x++)
                                        dst[x] = s[(size_t)x * stride_w];
                                }
                                dst += outw;
                            }
                        }
                    }
                }
                cols = col_.data();
                col_stride = nt;
            }
            if (!stream_.empty() || !wrows_.empty() || !wpacked_.empty()) {
                run_band(g, cols, col_stride, nt, n0, plane_out, out_f, out_i8);
                continue;
            }
            ConstStridedMap cm(cols, nt, K, Eigen::OuterStride<>(col_stride));

            if (!int8) {
                StridedMap om(out_f + plane_out * og * g + n0, nt, og,
                              Eigen::OuterStride<>((Eigen::Index)plane_out));
                for (int j = 0; j < og; j++)
                    om.col(j).setConstant(bias_[g * og + j]);
                gemm::product(om, cm, wg, true, blocks_);
                if (!ep_.identity())
                    for (int j = 0; j < og; j++)
                        ep_.apply(g * og + j, om.col(j).data(), nt);
                continue;
            }

            acc_.resize((size_t)nt * og);
            Eigen::Map<MatF> am(acc_.data(), nt, og);
            if (K <= kExactInt8Terms) {
                gemm::product(am, cm, wg, false, blocks_);
            } else {
                // Longer sums leave the exact float range: sum chunks in double.
                acc_wide_.assign((size_t)nt * og, 0.0);
                Eigen::Map<Eigen::MatrixXd> wide(acc_wide_.data(), nt, og);
                for (Eigen::Index k0 = 0; k0 < K; k0 += kExactInt8Terms) {
                    const Eigen::Index kc = std::min<Eigen::Index>(kExactInt8Terms, K - k0);
                    gemm::product(am, cm.middleCols(k0, kc), wg.middleRows(k0, kc), false, blocks_);
                    wide += am.cast<double>();
                }
                am = wide.cast<float>();
            }
            for (int j = 0; j < og; j++)
                finish(acc_.data() + (size_t)nt * j, g * og + j, nt, n0, plane_out, out_f, out_i8);
        }
    }
}

// One band of nt output positions of group g on the weights packed at load; cols holds the
// band's im2col matrix, position p of column k at cols[k * col_stride + p].
void ConvEngine::run_band(int g, const float *cols, gemm::Index col_stride, gemm::Index nt,
                          size_t n0, size_t plane_out, float *out_f, int8_t *out_i8)
{
    const int og = num_output / group;
    const float *bias = bias_.data() + (size_t)og * g;
    if (!stream_.empty()) {
        if (channels_last_) {
            // The kernel's tiles hold the channels of each position together: they are
            // stored as they are.
            float *dst = out_f + n0 * num_output + (size_t)og * g;
            stream_[g].run(cols, (size_t)col_stride, (int)nt, bias, dst, 1, num_output);
            if (!ep_.identity())
                for (gemm::Index p = 0; p < nt; p++)
                    ep_.apply_across(g * og, dst + (size_t)num_output * p, og);
            return;
        }
        float *dst = out_f + plane_out * og * g + n0;
        stream_[g].run(cols, (size_t)col_stride, (int)nt, bias, dst, plane_out, 1);
        if (!ep_.identity())
            for (int j = 0; j < og; j++)
                ep_.apply(g * og + j, dst + plane_out * j, nt);
        return;
    }
    if (!wrows_.empty()) {
        // Channels x positions: the positions are the packed right-hand side.
        res_.resize((size_t)og * nt);
        for (gemm::Index p = 0; p < nt; p++)
            for (int j = 0; j < og; j++)
                res_[(size_t)og * p + j] = int8 ? 0.f : bias[j];
        wrows_[g].multiply<gemm::PackRhsRows>(gemm::ConstRowMapper(cols, col_stride), nt,
                                              res_.data(), og, block_b_);
        Eigen::Map<const MatF> res(res_.data(), og, nt);
        if (!int8) {
            StridedMap om(out_f + plane_out * og * g + n0, nt, og,
                          Eigen::OuterStride<>((Eigen::Index)plane_out));
            om = res.transpose();
            if (!ep_.identity())
                for (int j = 0; j < og; j++)
                    ep_.apply(g * og + j, om.col(j).data(), nt);
            return;
        }
        acc_.resize((size_t)nt * og);
        Eigen::Map<MatF>(acc_.data(), nt, og) = res.transpose();
    } else {
        // Positions x channels: the channels are the packed right-hand side.
        const gemm::Index K = (gemm::Index)inch_per_group * kernel_w * kernel_h;
        block_a_.resize((size_t)K * nt + gemm::kSlack);
        gemm::PackLhs<gemm::ConstMapper>()(block_a_.data(), gemm::ConstMapper(cols, col_stride), K,
                                           nt);
        float *dst;
        gemm::Index ld;
        if (int8) {
            acc_.assign((size_t)nt * og, 0.f);
            dst = acc_.data(), ld = nt;
        } else {
            dst = out_f + plane_out * og * g + n0, ld = (gemm::Index)plane_out;
            for (int j = 0; j < og; j++)
                std::fill(dst + ld * j, dst + ld * j + nt, bias[j]);
        }
        gemm::Kernel()(gemm::ResMapper(dst, ld), block_a_.data(), wpacked_[g].data(), nt, K, og,
                       1.f);
        if (!int8) {
            if (!ep_.identity())
                for (int j = 0; j < og; j++)
                    ep_.apply(g * og + j, dst + ld * j, nt);
            return;
        }
    }
    for (int j = 0; j < og; j++)
        finish(acc_.data() + (size_t)nt * j, g * og + j, nt, n0, plane_out, out_f, out_i8);
}

} // namespace tnn
