// Deconvolution: a transposed 2-D convolution over a [w, h, inch] blob, with output padding,
// a target output size, fused bias and activation. fp32 only.
#include <Eigen/Core>
#include <algorithm>
#include <cstring>

#include "platform/nn/activation.h"
#include "platform/nn/layer.h"
#include "platform/nn/packed_gemm.h"

namespace tnn {

namespace {

using MatF = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic>;

// Floats of the per-band product buffer (see the convolution's band size).
constexpr size_t kColumnBandFloats = 64 * 1024;

// Computes the transposed convolution as one GEMM per band of input rows, then scatter-adds each
// product column into a full-size output. Padding or a target size then trims that output.
// load_param derives inch_, which load_model needs to pack the weights before forward runs.
class Deconvolution : public Layer {
public:
    int load_param(const ParamDict &pd) override
    {
        num_output_ = pd.get(0, 0);
        kernel_w_ = pd.get(1, 0);
        // Each h-side parameter defaults to its w-side value, and each right or bottom pad
        // defaults to its left or top pad.
        kernel_h_ = pd.get(11, kernel_w_);
        dilation_w_ = pd.get(2, 1);
        dilation_h_ = pd.get(12, dilation_w_);
        stride_w_ = pd.get(3, 1);
        stride_h_ = pd.get(13, stride_w_);
        pad_left_ = pd.get(4, 0);
        pad_right_ = pd.get(15, pad_left_);
        pad_top_ = pd.get(14, pad_left_);
        pad_bottom_ = pd.get(16, pad_top_);
        output_pad_right_ = pd.get(18, 0);
        output_pad_bottom_ = pd.get(19, output_pad_right_);
        output_w_ = pd.get(20, 0);
        output_h_ = pd.get(21, output_w_);
        bias_term_ = pd.get(5, 0);
        weight_data_size_ = pd.get(6, 0);
        if (pd.get(28, 0) != 0)
            return fail("Deconvolution: weights from input blobs are not supported");
        std::string why;
        if (!act_.load(pd, &why))
            return fail("Deconvolution: " + why);
        if (num_output_ <= 0 || kernel_w_ <= 0 || kernel_h_ <= 0 || dilation_w_ <= 0 ||
            dilation_h_ <= 0 || stride_w_ <= 0 || stride_h_ <= 0)
            return fail("Deconvolution: num_output, kernel, dilation and stride must be positive");
        if (output_pad_right_ < 0 || output_pad_bottom_ < 0)
            return fail("Deconvolution: output padding must not be negative");
        uint64_t per_in = 0;
        // per_in is the weight count per input channel; inch_ is the quotient, so 16 outputs with
        // a 3x3 kernel and 4608 weights give per_in 144 and inch_ 32.
        if (!checked_product({num_output_, kernel_w_, kernel_h_}, INT32_MAX, &per_in))
            return fail("Deconvolution: num_output x kernel size is larger than any "
                        "weight_data_size");
        if (weight_data_size_ <= 0 || weight_data_size_ % (int64_t)per_in != 0)
            return fail("Deconvolution: weight_data_size " + std::to_string(weight_data_size_) +
                        " is not a multiple of num_output x kernel size");
        // The pads must be all explicit non-negative amounts or all negative sentinels; forward
        // reads positive pads as cuts and negative ones as modes for output_w/output_h.
        const int pads[4] = {pad_left_, pad_right_, pad_top_, pad_bottom_};
        bool any_pos = false, any_neg = false;
        for (int p : pads) {
            any_pos |= p > 0;
            any_neg |= p < 0;
        }
        if (any_pos && any_neg)
            return fail("Deconvolution: padding mixes explicit amounts with negative values");
        inch_ = (int)(weight_data_size_ / per_in);
        return 0;
    }

    int load_model(ModelBin &mb) override
    {
        Mat w;
        if (mb.load(weight_data_size_, 0, w) != 0 || w.total() != (size_t)weight_data_size_)
            return fail("Deconvolution: weight data (" + std::to_string(weight_data_size_) +
                        " values) cannot be read");
        if (w.elemsize != 4)
            return fail("Deconvolution: int8 weights are not supported");
        // Pack as inch x (num_output * kh * kw): one GEMM then gives, for every input pixel,
        // its contribution to every output channel and kernel offset.
        const int kk = kernel_w_ * kernel_h_;
        const int k2 = num_output_ * kk;
        wpack_.resize(inch_, k2);
        const float *src = w.data();
        // The source index ((p * inch_ + q) * kk + k) orders the weights as output channel, input
        // channel, kernel tap; they are packed into row q, column p*kk+k.
        for (int p = 0; p < num_output_; p++)
            for (int q = 0; q < inch_; q++)
                for (int k = 0; k < kk; k++)
                    wpack_(q, p * kk + k) = src[((size_t)p * inch_ + q) * kk + k];
        // Without a bias term the biases are zero, so forward can always start from bias_.
        bias_.assign(num_output_, 0.f);
        if (bias_term_) {
            Mat b;
            if (mb.load(num_output_, 1, b) != 0 || b.total() != (size_t)num_output_)
                return fail("Deconvolution: bias data cannot be read");
            std::memcpy(bias_.data(), b.data(), sizeof(float) * num_output_);
        }
        return 0;
    }

    int forward(const std::vector<const Mat *> &bottoms, std::vector<Mat *> &tops) override
    {
        if (bottoms.size() != 1 || tops.size() != 1 || bottoms[0]->empty())
            return fail("Deconvolution: needs one non-empty input");
        const Mat &in = *bottoms[0];
        Mat &out = *tops[0];
        if (in.elemsize != 4)
            return fail("Deconvolution: an int8 blob can only feed a quantized convolution");
        if (in.dims > 3)
            return fail("Deconvolution: 4-D input is not supported");
        // 1-D and 2-D inputs are a single channel, and a 1-D input is one row.
        const int w = in.w, h = in.dims >= 2 ? in.h : 1, c = in.dims == 3 ? in.c : 1;
        if (c != inch_)
            return fail("Deconvolution: input has " + std::to_string(c) +
                        " channels, the weights expect " + std::to_string(inch_));

        // kext is the dilated kernel span (kernel 3 with dilation 2 gives 5); w=4, stride 2,
        // kernel 3, dilation 1 and output pad 1 give fw = 3*2+3+1 = 10.
        const int64_t kext_w = (int64_t)dilation_w_ * (kernel_w_ - 1) + 1;
        const int64_t kext_h = (int64_t)dilation_h_ * (kernel_h_ - 1) + 1;
        const int64_t fw64 = (int64_t)(w - 1) * stride_w_ + kext_w + output_pad_right_;
        const int64_t fh64 = (int64_t)(h - 1) * stride_h_ + kext_h + output_pad_bottom_;
        if (fw64 > INT32_MAX || fh64 > INT32_MAX)
            return fail("Deconvolution: output too large");
        const int fw = (int)fw64, fh = (int)fh64;

        // Positive explicit pads cut directly. Otherwise output_w/output_h set the total cut: with
        // -233 the odd extra goes right and bottom, with -234 it goes left and top (wcut 3 gives
        // cl 1, cr 2 or cl 2, cr 1). Pads without a target size leave the output uncut.
        int cl = 0, cr = 0, ct = 0, cb = 0;
        if (pad_left_ > 0 || pad_right_ > 0 || pad_top_ > 0 || pad_bottom_ > 0) {
            cl = pad_left_, cr = pad_right_, ct = pad_top_, cb = pad_bottom_;
        } else if (output_w_ > 0 && output_h_ > 0) {
            const int wcut = fw - output_w_, hcut = fh - output_h_;
            if (wcut < 0 || hcut < 0)
                return fail("Deconvolution: output_w/output_h exceed the full output size");
            const int pads[4] = {pad_left_, pad_right_, pad_top_, pad_bottom_};
            const bool upper = std::count(pads, pads + 4, -233) > 0;
            const bool lower = std::count(pads, pads + 4, -234) > 0;
            if (upper) {
                cl = wcut / 2, cr = wcut - cl, ct = hcut / 2, cb = hcut - ct;
            } else if (lower) {
                cr = wcut / 2, cl = wcut - cr, cb = hcut / 2, ct = hcut - cb;
            } else {
                return fail("Deconvolution: output_w/output_h need pads of -233 or -234");
            }
        }
        // (Pads near INT_MAX would overflow an int here.)
        const int64_t outw64 = (int64_t)fw - cl - cr, outh64 = (int64_t)fh - ct - cb;
        if (outw64 <= 0 || outh64 <= 0)
            return fail("Deconvolution: padding removes the whole output");
        const int outw = (int)outw64, outh = (int)outh64;

        // A cut output is built in full_ and copied out afterwards; an uncut one is written
        // straight into out.
        const bool cut = cl || cr || ct || cb;
        const int64_t k2_64 = (int64_t)num_output_ * kernel_w_ * kernel_h_;
        uint64_t bytes = 0;
        // Bounds the full buffer when there is a cut, and the product of a single input row, the
        // smallest band, against one buffer's limit.
        if ((cut && !checked_product({fw, fh, num_output_, 4}, kMaxBlobBytes, &bytes)) ||
            !checked_product({w, k2_64, 4}, kMaxBlobBytes, &bytes))
            return fail("Deconvolution: a work buffer exceeds the limit of one buffer (" +
                        mib(kMaxBlobBytes) + ")");
        // A cut output is computed whole first: strides and dilation can make that far larger
        // than the output kept.
        if (!charge({w, h, c, k2_64}) || (cut && !charge({fw, fh, num_output_})))
            return -1;
        float *full;
        if (!out.create(outw, outh, num_output_))
            return fail("Deconvolution: out of memory");
        if (cut) {
            full_.resize((size_t)fw * fh * num_output_);
            full = full_.data();
        } else {
            full = out.data();
        }
        const size_t fplane = (size_t)fw * fh;
        // Each output plane starts at its bias so the scatter below only has to add.
        for (int p = 0; p < num_output_; p++)
            std::fill(full + fplane * p, full + fplane * (p + 1), bias_[p]);

        const int kk = kernel_w_ * kernel_h_;
        const Eigen::Index k2 = (Eigen::Index)num_output_ * kk;
        const size_t plane_in = (size_t)w * h;
        // A band holds enough input rows for nb*k2 to stay near kColumnBandFloats, and at least 1:
        // k2=144 and w=56 give 65536/8064 = 8 rows.
        const int band = (int)std::max<size_t>(1, kColumnBandFloats / ((size_t)k2 * w));
        // Column q of x is channel q's plane, with pixels in row-major order, so middleRows(i0*w,
        // nb) selects exactly the band's rows.
        Eigen::Map<const MatF, 0, Eigen::OuterStride<>> x(in.data(), (Eigen::Index)plane_in, c,
                                                          Eigen::OuterStride<>((Eigen::Index)plane_in));
        for (int i0 = 0; i0 < h; i0 += band) {
            const int rows = std::min(band, h - i0);
            const Eigen::Index nb = (Eigen::Index)rows * w;
            prod_.resize((size_t)nb * k2);
            Eigen::Map<MatF> pm(prod_.data(), nb, k2);
            // pm = band x wpack_; column p*kk+ky*kw+kx holds each band pixel's contribution to
            // output channel p at that tap, and is nb contiguous floats (column-major).
            gemm::product(pm, x.middleRows((Eigen::Index)i0 * w, nb), wpack_, false, blocks_);
            for (int p = 0; p < num_output_; p++) {
                float *fp = full + fplane * p;
                for (int ky = 0; ky < kernel_h_; ky++) {
                    for (int kx = 0; kx < kernel_w_; kx++) {
                        const float *col = prod_.data() + (size_t)nb * (p * kk + ky * kernel_w_ + kx);
                        for (int r = 0; r < rows; r++) {
                            // Input pixel (i0+r, j) with tap (ky, kx) lands at full row
                            // (i0+r)*stride_h+ky*dilation_h and column j*stride_w+kx*dilation_w;
                            // the largest of each is below fh and fw.
                            float *dst = fp + (size_t)fw * ((size_t)(i0 + r) * stride_h_ +
                                                            (size_t)ky * dilation_h_) +
                                         (size_t)kx * dilation_w_;
                            const float *s = col + (size_t)w * r;
                            for (int j = 0; j < w; j++)
                                dst[(size_t)j * stride_w_] += s[j];
                        }
                    }
                }
            }
        }
        // The activation runs over the whole full buffer, including cells that the cut then drops.
        act_.apply(full, fplane * num_output_);
        if (cut) {
            // Copies the kept window, which starts at row ct and column cl of each full plane.
            for (int p = 0; p < num_output_; p++)
                for (int y = 0; y < outh; y++)
                    std::memcpy(out.data() + ((size_t)p * outh + y) * outw,
                                full + fplane * p + (size_t)fw * (y + ct) + cl, sizeof(float) * outw);
        }
        return 0;
    }

    size_t work_bytes() const override
    {
        // The scratch vectors keep their capacity across calls, so this reports the largest sizes
        // used so far.
        return sizeof(float) * (full_.capacity() + prod_.capacity());
    }

private:
    int num_output_ = 0, kernel_w_ = 0, kernel_h_ = 0, dilation_w_ = 1, dilation_h_ = 1;
    int stride_w_ = 1, stride_h_ = 1;
    int pad_left_ = 0, pad_right_ = 0, pad_top_ = 0, pad_bottom_ = 0;
    int output_pad_right_ = 0, output_pad_bottom_ = 0, output_w_ = 0, output_h_ = 0;
    int bias_term_ = 0, weight_data_size_ = 0, inch_ = 0;
    Activation act_;
    MatF wpack_;
    std::vector<float> bias_;
    // full_ is used only when forward cuts the output; prod_ holds the band product pm.
    std::vector<float> full_;
    std::vector<float> prod_;
    gemm::Workspace blocks_;
};

} // namespace

TNN_DEFINE_LAYER(Deconvolution, Deconvolution)

} // namespace tnn
