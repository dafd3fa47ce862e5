// Small helpers shared by the simple layers.
#ifndef TOVIK_NN_LAYERS_LAYER_UTIL_H
#define TOVIK_NN_LAYERS_LAYER_UTIL_H

#include <cmath>
#include <cstddef>
#include <vector>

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

// o = scale * s + shift over n values (o may be s): a BatchNorm's arithmetic, shared with the
// convolutions it is fused into so that both give the same floats.
inline void scale_shift(const float *s, float *o, size_t n, float scale, float shift)
{
    for (size_t i = 0; i < n; i++)
        o[i] = scale * s[i] + shift;
}

// An activation layer folded into the layer before it (Layer::fuse_activation). Each type
// computes exactly what the activation layer it replaces computes.
struct FusedActivation {
    int type = 0; // 0 none
    float p0 = 0.f, p1 = 0.f;

    // False for a type or parameter count this helper does not reproduce.
    bool set(int t, const std::vector<float> &params)
    {
        const size_t need = (t == 2) ? 1 : (t == 3 || t == 6) ? 2 : 0;
        if ((t != 1 && t != 2 && t != 3 && t != 4 && t != 6) || params.size() != need)
            return false;
        type = t;
        p0 = need > 0 ? params[0] : 0.f;
        p1 = need > 1 ? params[1] : 0.f;
        return true;
    }

    void apply(float *p, size_t n) const
    {
        switch (type) {
        case 1:
            for (size_t i = 0; i < n; i++)
                p[i] = p[i] < 0.f ? 0.f : p[i];
            break;
        case 2:
            for (size_t i = 0; i < n; i++)
                p[i] = p[i] < 0.f ? p[i] * p0 : p[i];
            break;
        case 3:
            for (size_t i = 0; i < n; i++) {
                float x = p[i];
                if (x < p0)
                    x = p0;
                if (x > p1)
                    x = p1;
                p[i] = x;
            }
            break;
        case 4:
            for (size_t i = 0; i < n; i++) {
                const float lim = 88.3762626647949f;
                float v = p[i] < -lim ? -lim : (p[i] > lim ? lim : p[i]);
                p[i] = 1.f / (1.f + std::exp(-v));
            }
            break;
        case 6: {
            const float lower = -p1 / p0, upper = 1.f / p0 + lower;
            for (size_t i = 0; i < n; i++) {
                float x = p[i];
                p[i] = x < lower ? 0.f : (x > upper ? x : x * (x * p0 + p1));
            }
            break;
        }
        default:
            break;
        }
    }
};

} // namespace tnn

#endif
