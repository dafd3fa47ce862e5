// InnerProduct: a fully connected layer, applied to every row of a 2-D blob whose width is the
// input size, or to the whole blob flattened. fp32 or int8 (exact integer accumulation).
#include <Eigen/Core>
#include <cstring>

#include "platform/nn/activation.h"
#include "platform/nn/int8_dot.h"
#include "platform/nn/layer.h"
#include "platform/nn/packed_gemm.h"
#include "platform/nn/quantize.h"
#include "platform/nn/stream_gemm.h"

namespace tnn {

namespace {

using MatF = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic>;
using MatFRow = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

class InnerProduct : public Layer {
public:
    int load_param(const ParamDict &pd) override
    {
        num_output_ = pd.get(0, 0);
        bias_term_ = pd.get(1, 0);
        weight_data_size_ = pd.get(2, 0);
        int8_ = pd.get(8, 0) != 0;
        std::string why;
        if (!act_.load(pd, &why))
            return fail("InnerProduct: " + why);
        if (num_output_ <= 0)
            return fail("InnerProduct: num_output must be positive");
        if (weight_data_size_ <= 0 || weight_data_size_ % num_output_ != 0)
            return fail("InnerProduct: weight_data_size " + std::to_string(weight_data_size_) +
                        " is not a multiple of num_output " + std::to_string(num_output_));
        num_input_ = weight_data_size_ / num_output_;
        return 0;
    }

    int load_model(ModelBin &mb) override
    {
        Mat w;
        if (mb.load(weight_data_size_, 0, w) != 0 || w.total() != (size_t)weight_data_size_)
            return fail("InnerProduct: weight data (" + std::to_string(weight_data_size_) +
                        " values) cannot be read");
        const bool w_int8 = w.elemsize == 1;
        if (w_int8 && !int8_)
            return fail("InnerProduct: int8 weights in a layer without int8_scale_term");
        weight_.resize(num_output_, num_input_);
        if (w_int8) {
            const int8_t *p = w.data_i8();
            for (int i = 0; i < weight_data_size_; i++)
                weight_.data()[i] = p[i];
        } else {
            std::memcpy(weight_.data(), w.data(), sizeof(float) * weight_data_size_);
        }
        bias_ = Eigen::VectorXf::Zero(num_output_);
        if (bias_term_) {
            Mat b;
            if (mb.load(num_output_, 1, b) != 0 || b.total() != (size_t)num_output_)
                return fail("InnerProduct: bias data cannot be read");
            std::memcpy(bias_.data(), b.data(), sizeof(float) * num_output_);
        }
        if (int8_) {
            Mat ws, bs;
            if (mb.load(num_output_, 1, ws) != 0 || ws.total() != (size_t)num_output_ ||
                mb.load(1, 1, bs) != 0 || bs.total() != 1)
                return fail("InnerProduct: int8 scales cannot be read");
            bottom_scale_ = bs.data()[0];
            dequant_.resize(num_output_);
            for (int p = 0; p < num_output_; p++) {
                const float s = ws.data()[p];
                dequant_[p] = s == 0.f ? 0.f : 1.f / (bottom_scale_ * s);
                if (!w_int8)
                    for (int k = 0; k < num_input_; k++)
                        weight_(p, k) = quantize_to_float(weight_(p, k) * s);
            }
        }
        // fp32 weights stream once per tile of rows (a layer over a couple of dozen frames
        // reads a few megabytes of weights for little arithmetic per weight).
        packed_.clear();
        stream_.clear();
        if (!int8_) {
            stream_.prepare(weight_.data(), num_output_, num_input_);
            weight_.resize(0, 0);
            return 0;
        }
        // Quantized weights run on exact int8 dot products: the weights are the right-hand
        // side, four input columns of every output in a row, biased.
        steps_ = 0;
        wdot_.clear();
        if (int8dot::enabled() && (num_input_ + 3) / 4 <= int8dot::kMaxSteps) {
            steps_ = (num_input_ + 3) / 4;
            wdot_.assign((size_t)steps_ * num_output_ * 4, int8dot::biased(0));
            for (int p = 0; p < num_output_; p++)
                for (int k = 0; k < num_input_; k++)
                    wdot_[((size_t)(k / 4) * num_output_ + p) * 4 + k % 4] =
                        int8dot::biased((int8_t)(int)weight_(p, k));
            off_.resize(steps_);
            for (int s = 0; s < steps_; s++)
                off_[s] = (ptrdiff_t)s * num_output_ * 4;
            weight_.resize(0, 0);
            return 0;
        }
        // Pack the weights once for the GEMM kernel, unless int8 sums need more depth than
        // one exact float pass allows.
        if (num_input_ <= kExactInt8Terms) {
            packed_.pack(weight_.data(), num_output_, num_input_, num_input_);
            weight_.resize(0, 0);
        }
        return 0;
    }

    int forward(const std::vector<const Mat *> &bottoms, std::vector<Mat *> &tops) override
    {
        if (bottoms.size() != 1 || tops.size() != 1 || bottoms[0]->empty())
            return fail("InnerProduct: needs one non-empty input");
        const Mat &in = *bottoms[0];
        Mat &out = *tops[0];
        const bool in_int8 = in.elemsize == 1;
        if (in_int8 && !int8_)
            return fail("InnerProduct: an int8 blob can only feed a quantized layer");

        // Rows of a 2-D blob as wide as the input are separate samples; anything else is
        // one sample, flattened.
        const bool per_row = in.dims == 2 && in.w == num_input_;
        if (!per_row && in.total() != (size_t)num_input_)
            return fail("InnerProduct: input has " + std::to_string(in.total()) +
                        " values, the weights expect " + std::to_string(num_input_));
        const int rows = per_row ? in.h : 1;
        if (!charge({num_output_, num_input_, rows}))
            return -1;
        if (!(per_row ? out.create(num_output_, rows) : out.create(num_output_)))
            return fail("InnerProduct: out of memory");

        // Column r of xt is sample r; column r of yt is its output row.
        Eigen::Map<MatF> yt(out.data(), num_output_, rows);
        if (!int8_) {
            // The kernel reads the samples as columns: value k of every sample together.
            const float *x = in.data();
            if (rows > 1) {
                xt_.resize((size_t)num_input_ * rows);
                Eigen::Map<MatF>(xt_.data(), rows, num_input_) =
                    Eigen::Map<const MatF>(in.data(), num_input_, rows).transpose();
                x = xt_.data();
            }
            stream_.run(x, rows, rows, bias_.data(), out.data(), 1, num_output_);
            act_.apply(out.data(), out.total());
            return 0;
        }

        if (steps_ > 0) {
            forward_dot(in, in_int8, rows, out.data());
            return 0;
        }
        const size_t n = (size_t)num_input_ * rows;
        xq_.resize(n);
        if (in_int8) {
            for (size_t i = 0; i < n; i++)
                xq_[i] = in.data_i8()[i];
        } else {
            const float *x = in.data();
            const float s = bottom_scale_;
            for (size_t i = 0; i < n; i++)
                xq_[i] = quantize_to_float(x[i] * s);
        }
        Eigen::Map<const MatF> xt(xq_.data(), num_input_, rows);
        if (!packed_.empty()) {
            yt.setZero();
            multiply_packed(xq_.data(), rows, out.data());
        } else {
            // Longer sums leave the exact float range: sum chunks in double.
            wide_.setZero(num_output_, rows);
            part_.resize(num_output_, rows);
            for (int k0 = 0; k0 < num_input_; k0 += kExactInt8Terms) {
                const int kc = std::min(kExactInt8Terms, num_input_ - k0);
                part_.noalias() = weight_.middleCols(k0, kc) * xt.middleRows(k0, kc);
                wide_ += part_.cast<double>();
            }
            yt = wide_.cast<float>();
        }
        for (int r = 0; r < rows; r++) {
            float *y = out.data() + (size_t)num_output_ * r;
            for (int p = 0; p < num_output_; p++)
                y[p] = y[p] * dequant_[p] + bias_[p];
        }
        act_.apply(out.data(), out.total());
        return 0;
    }

    // fp32 weights streamed; int8 on pre-packed weights, sums too long for exact floats
    // summed in double, or on int8 dot products.
    std::vector<const char *> paths() const override
    {
        return {"stream", "packed", "wide", "int8_dot"};
    }
    const char *path() const override
    {
        return !int8_ ? "stream" : steps_ > 0 ? "int8_dot" : packed_.empty() ? "wide" : "packed";
    }

private:
    // The quantized rows times the weights on int8 dot products, dequantized with bias and
    // activated.
    void forward_dot(const Mat &in, bool in_int8, int rows, float *y)
    {
        const int depth = steps_ * 4;
        xdot_.resize((size_t)depth * rows);
        for (int r = 0; r < rows; r++) {
            int8_t *x = xdot_.data() + (size_t)depth * r;
            const size_t at = (size_t)num_input_ * r;
            if (in_int8) {
                std::memcpy(x, in.data_i8() + at, num_input_);
            } else {
                quantize_into(in.data() + at, num_input_, bottom_scale_, x);
            }
            std::fill(x + num_input_, x + depth, (int8_t)0);
        }
        sums_.resize((size_t)num_output_ * rows);
        int8dot::Problem p;
        p.a = xdot_.data();
        p.rows = rows;
        p.steps = steps_;
        p.b = wdot_.data();
        p.off = off_.data();
        p.cols = num_output_;
        p.c = sums_.data();
        p.ldc = num_output_;
        int8dot::RowOutput o;
        o.scale = dequant_.data();
        o.bias = bias_.data();
        o.per_column = true;
        o.out_f = y;
        o.ldo = num_output_;
        // The plain activations are applied by the product itself, in registers.
        o.relu = act_.type == Activation::kReLU;
        if (act_.identity() || o.relu) {
            int8dot::multiply_finished(p, o);
            return;
        }
        int8dot::multiply(p);
        int8dot::finish_rows(p, o);
        act_.apply(y, (size_t)num_output_ * rows);
    }

    // y (num_output x rows, column per sample) += W x (num_input x rows).
    void multiply_packed(const float *x, int rows, float *y)
    {
        packed_.multiply<gemm::PackRhs>(gemm::ConstMapper(x, num_input_), rows, y, num_output_, rhs_);
    }

    int num_output_ = 0, bias_term_ = 0, weight_data_size_ = 0, num_input_ = 0;
    bool int8_ = false;
    Activation act_;
    MatFRow weight_;      // kept only when the weights cannot be packed
    gemm::PackedRows packed_;
    StreamGemm stream_;   // fp32 weights
    std::vector<float> xt_;
    gemm::Buffer rhs_;
    Eigen::VectorXf bias_;
    std::vector<float> dequant_;
    float bottom_scale_ = 1.f;
    std::vector<float> xq_;
    Eigen::MatrixXd wide_; // int8 sums past exact floats, summed in double by chunks
    MatF part_;
    // The int8 dot-product form: weights [steps][num_output][4] biased, the step offsets,
    // and per inference the quantized rows and their int32 sums.
    int steps_ = 0;
    std::vector<uint8_t> wdot_;
    std::vector<ptrdiff_t> off_;
    std::vector<int8_t> xdot_;
    std::vector<int32_t> sums_;
};

} // namespace

TNN_DEFINE_LAYER(InnerProduct, InnerProduct)

} // namespace tnn
