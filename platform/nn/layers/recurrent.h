// Pieces shared by the LSTM and GRU layers: direction handling, the tagged weight blocks and
// the optional initial-state inputs and final-state outputs.
#ifndef TOVIK_NN_LAYERS_RECURRENT_H
#define TOVIK_NN_LAYERS_RECURRENT_H

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "platform/nn/mat.h"
#include "platform/nn/modelbin.h"
#include "platform/nn/packed_gemm.h"

namespace tnn {
namespace recurrent {

using RowMat = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
using CMap = Eigen::Map<const RowMat>;
using VecMap = Eigen::Map<Eigen::VectorXf>;
using CVecMap = Eigen::Map<const Eigen::VectorXf>;
using CArr = Eigen::Map<const Eigen::ArrayXf>;

// Reads one tagged float block of n values; false with a reason when it is short or int8.
inline bool load_block(ModelBin &mb, size_t n, Mat &m, const char *what, std::string &why)
{
    if (n > 0x7fffffff || mb.load((int)n, 0, m)) {
        why = std::string("cannot read ") + what;
        return false;
    }
    if (m.elemsize != 4) {
        why = std::string(what) + " is stored as int8; only weight_xc and weight_hc may be, with int8_scale_term";
        return false;
    }
    return true;
}

// The input or the recurrent weights of every direction: dirs x rows x cols, fp32, or int8 with
// one scale per row (then the vector each multiplies is quantized on the fly, per time step,
// with the scale 127 / max|v|).
class GateWeights {
public:
    bool load(ModelBin &mb, int dirs, int rows, int cols, bool int8, const char *what,
              std::string &why)
    {
        rows_ = rows, cols_ = cols, int8_ = int8;
        const size_t n = (size_t)dirs * rows * cols;
        if (!int8)
            return load_block(mb, n, w_, what, why);
        if (n > 0x7fffffff || mb.load((int)n, 0, w_)) {
            why = std::string("cannot read ") + what;
            return false;
        }
        if (w_.elemsize != 1) {
            why = std::string(what) + " must be stored as int8 when int8_scale_term is set";
            return false;
        }
        q_.resize((Eigen::Index)dirs * rows, cols);
        for (size_t i = 0; i < n; i++)
            q_.data()[i] = w_.data_i8()[i];
        w_.release();
        return true;
    }

    // The per-row scales, after every weight block (file order).
    bool load_scales(ModelBin &mb, int dirs, const char *what, std::string &why)
    {
        Mat s;
        if (mb.load(dirs * rows_, 1, s)) {
            why = std::string("cannot read ") + what;
            return false;
        }
        inv_.resize(dirs * rows_);
        for (int i = 0; i < dirs * rows_; i++)
            inv_[i] = 1.f / s.data()[i];
        return true;
    }

    // out = W_d v for one vector of cols values.
    void matvec(int d, const float *v, float *out)
    {
        if (!int8_) {
            Eigen::Map<Eigen::VectorXf>(out, rows_).noalias() =
                CMap(w_.data() + (size_t)d * rows_ * cols_, rows_, cols_) * CVecMap(v, cols_);
            return;
        }
        float mx = 0.f;
        for (int i = 0; i < cols_; i++)
            mx = std::max(mx, std::fabs(v[i]));
        if (mx == 0.f) { // all zero: nothing to add
            for (int r = 0; r < rows_; r++)
                out[r] = 0.f;
            return;
        }
        const float s = 127.f / mx;
        qv_.resize(cols_);
        for (int i = 0; i < cols_; i++) {
            const float q = std::round(v[i] * s);
            qv_[i] = (int32_t)(q > 127.f ? 127.f : q < -127.f ? -127.f : q);
        }
        acc_.noalias() = q_.middleRows((Eigen::Index)d * rows_, rows_) * qv_;
        const float inv_s = 1.f / s;
        const float *iw = inv_.data() + (size_t)d * rows_;
        for (int r = 0; r < rows_; r++)
            out[r] = (float)acc_[r] * (inv_s * iw[r]);
    }

    // out (T x rows) = the product for every row of x (T x cols), plus bias.
    // ws keeps the product's cache blocks between calls, so a step allocates nothing.
    void project(int d, const float *x, int T, const float *bias, RowMat &out, gemm::Workspace &ws)
    {
        out.resize(T, rows_);
        if (!int8_) {
            gemm::product(out, CMap(x, T, cols_),
                          CMap(w_.data() + (size_t)d * rows_ * cols_, rows_, cols_).transpose(), false, ws);
        } else {
            for (int t = 0; t < T; t++)
                matvec(d, x + (size_t)t * cols_, out.row(t).data());
        }
        for (int t = 0; t < T; t++)
            for (int r = 0; r < rows_; r++)
                out(t, r) = bias[r] + out(t, r);
    }

private:
    int rows_ = 0, cols_ = 0;
    bool int8_ = false;
    Mat w_;
    Eigen::Matrix<int32_t, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor> q_;
    Eigen::Matrix<int32_t, Eigen::Dynamic, 1> qv_, acc_;
    std::vector<float> inv_;
};

// The input sequence as T rows of `size` features; a 1-D input is one time step.
inline bool sequence(const Mat &x, int size, int &T, std::string &why)
{
    if ((x.dims != 1 && x.dims != 2) || x.w != size) {
        why = "input " + std::to_string(x.w) + " wide (dims " + std::to_string(x.dims) +
              "), the weights want 2-D rows of " + std::to_string(size);
        return false;
    }
    T = x.dims == 1 ? 1 : x.h;
    return true;
}

// Initial state of direction d from an optional input of rows [size] (one per direction).
inline bool initial_state(const Mat *s, int size, int dirs, int d, float *dst, std::string &why)
{
    if (!s) {
        for (int i = 0; i < size; i++)
            dst[i] = 0.f;
        return true;
    }
    if (s->elemsize != 4 || s->w != size || (s->dims != 1 && s->dims != 2) ||
        s->total() < (size_t)size * dirs) {
        why = "initial state must be " + std::to_string(size) + "x" + std::to_string(dirs);
        return false;
    }
    const float *p = s->data() + (size_t)d * size;
    for (int i = 0; i < size; i++)
        dst[i] = p[i];
    return true;
}

// Checks what T steps in `dirs` directions of `gates` gate values each ask for: the output
// width `width` x dirs as an int and the input projection of T rows of gates as one buffer;
// "" or the reason.
inline std::string check_sequence(int T, int dirs, int64_t gates, int64_t width)
{
    uint64_t n = 0;
    if (width * dirs > INT32_MAX)
        return "output width " + std::to_string(width) + " x " + std::to_string(dirs) +
               " is too large";
    if (!checked_product({T, gates, 4}, kMaxBlobBytes, &n))
        return "the gates of " + std::to_string(T) + " steps exceed the limit of one buffer (" +
               mib(kMaxBlobBytes) + ")";
    return "";
}

// Work of a step beyond its products: the calls, the state copies and the gates'
// activations. A step of one hidden unit takes as long as some 80 multiply-adds of a large
// product (release build), each further hidden unit some 16 more.
constexpr int64_t kStepWork = 64;
constexpr int64_t kHiddenUnitWork = 16;

// Shapes a final-state output like its initial state, or [size, dirs] when none was given.
inline bool final_state_shape(Mat &out, const Mat *init, int size, int dirs)
{
    if (init && init->dims == 1 && dirs == 1)
        return out.create(size);
    return out.create(size, dirs);
}

} // namespace recurrent
} // namespace tnn

#endif
