// Pieces shared by the LSTM and GRU layers: direction handling, the tagged weight blocks and
// the optional initial-state inputs and final-state outputs.
#ifndef TOVIK_NN_LAYERS_RECURRENT_H
#define TOVIK_NN_LAYERS_RECURRENT_H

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
        why = std::string(what) + " is stored as int8, which needs int8_scale_term";
        return false;
    }
    return true;
}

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
