// What follows the sums of a convolution's output channel: the layer's own activation, then
// what the network fused into the layer at load (a BatchNorm's scale and shift per channel,
// and an activation layer after it), each computed exactly as the layer it replaces.
#ifndef TOVIK_NN_CONV_EPILOGUE_H
#define TOVIK_NN_CONV_EPILOGUE_H

#include <cstddef>
#include <vector>

#include "platform/nn/activation.h"
#include "platform/nn/layers/layer_util.h"

namespace tnn {

struct ConvEpilogue {
    Activation act;
    std::vector<float> scale, shift; // per output channel; empty when none was fused
    FusedActivation post;

    bool identity() const { return act.identity() && scale.empty() && post.type == 0; }
    // The n values p of output channel o.
    void apply(int o, float *p, size_t n) const
    {
        act.apply(p, n);
        if (!scale.empty())
            scale_shift(p, p, n, scale[o], shift[o]);
        post.apply(p, n);
    }
    // The n values p of output channels o0 to o0 + n - 1 (one position, channels innermost),
    // each computed as apply() computes it.
    void apply_across(int o0, float *p, size_t n) const
    {
        act.apply(p, n);
        if (!scale.empty())
            for (size_t j = 0; j < n; j++)
                p[j] = scale[o0 + j] * p[j] + shift[o0 + j];
        post.apply(p, n);
    }
};

} // namespace tnn

#endif
