// Small helpers shared by the simple layers.
#ifndef TOVIK_NN_LAYERS_LAYER_UTIL_H
#define TOVIK_NN_LAYERS_LAYER_UTIL_H

#include <cstddef>

#include "platform/nn/mat.h"

namespace tnn {

// The axis that per-channel parameters (BatchNorm, Scale, ...) run along: every element of a
// 1-D blob, every row of a 2-D blob, every channel of a 3-D or 4-D blob.
struct ChannelView {
    int groups;   // number of parameter values the blob needs
    size_t inner; // elements sharing one value, contiguous
};

inline ChannelView channel_view(const Mat &m)
{
    if (m.dims == 1)
        return {m.w, 1};
    if (m.dims == 2)
        return {m.h, (size_t)m.w};
    return {m.c, (size_t)m.w * m.h * m.d};
}

// out = f(in) element by element, out shaped like in. False when memory cannot be had.
template <class F>
bool map_elements(const Mat &in, Mat &out, F f)
{
    if (!out.create_like(in))
        return false;
    const float *s = in.data();
    float *o = out.data();
    for (size_t i = 0, n = in.total(); i < n; i++)
        o[i] = f(s[i]);
    return true;
}

} // namespace tnn

#endif
