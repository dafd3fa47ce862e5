// Shape helpers shared by the element-wise, shape and sequence layers. They look at a blob
// through its numpy view (outermost axis first: (w), (h,w), (c,h,w), (c,d,h,w)), which is the
// order every axis parameter counts in, so each layer can work on one generic shape instead of
// one code path per rank.
#ifndef TOVIK_NN_LAYERS_BLOB_SHAPE_H
#define TOVIK_NN_LAYERS_BLOB_SHAPE_H

#include <cstddef>
#include <string>

#include "platform/nn/mat.h"

namespace tnn {

struct NpShape {
    int rank = 0;
    int n[4] = {1, 1, 1, 1}; // n[0] is the outermost axis

    size_t total() const
    {
        size_t t = rank ? 1 : 0;
        for (int i = 0; i < rank; i++)
            t *= (size_t)n[i];
        return t;
    }
    // Elements between two neighbours on axis a.
    size_t stride(int a) const
    {
        size_t s = 1;
        for (int i = a + 1; i < rank; i++)
            s *= (size_t)n[i];
        return s;
    }
};

NpShape np_shape(const Mat &m);
// Creates m with the ncnn rank and sizes of the numpy shape s (rank 1..4); false on no memory.
bool create_np(Mat &m, const NpShape &s);
// Creates m as a float blob of the same shape as o.
bool create_same(Mat &m, const Mat &o);

// Axis as counted by Concat/Slice/Softmax/Squeeze: from the outermost, negative adds rank.
// Returns -1 when it names no axis of that rank.
int normalize_axis(int axis, int rank);

// A bottom that a float layer can read: present, non-empty, fp32. Otherwise a reason.
bool readable_fp32(const Mat *m, std::string &why);

// Sizes of two operands broadcast against each other on numpy shapes of equal rank: every
// axis must agree or be 1 on one side. Fills the output shape and per-operand element strides
// (0 on a broadcast axis). False when the sizes clash.
struct Broadcast {
    NpShape out;
    size_t sa[4] = {0, 0, 0, 0};
    size_t sb[4] = {0, 0, 0, 0};
};
bool broadcast_shapes(const NpShape &a, const NpShape &b, Broadcast &bc);

// dst = numpy transpose(src, axes): output axis i is input axis axes[i]. Shape s has rank
// 1..4; dst holds s.total() floats and must not overlap src.
void transpose_np(const float *src, const NpShape &s, const int *axes, float *dst);

std::string shape_str(const Mat &m);

} // namespace tnn

#endif
