/*
 * Folds the four per-channel buffers read at load (slope, mean, variance, bias) into one
 * multiplier b_ and one offset a_ per channel, so that forward only computes y = b*x + a plane by
 * plane. An activation fused in after load runs on each plane right after its scale and shift.
 * While no activation is fused, scale_shift_per_channel hands the folded pairs to a layer before
 * it that can absorb them.
 */
#include <cmath>

#include "platform/nn/layer.h"
#include "platform/nn/layers/layer_util.h"

namespace tnn {

namespace {
class BatchNorm : public Layer {
public:
    int load_param(const ParamDict &pd) override
    {
        channels_ = pd.get(0, 0);
        eps_ = pd.get(1, 0.f);
        // Zero channels is accepted.
        if (channels_ < 0)
            return fail("negative channel count");
        return 0;
    }
    int load_model(ModelBin &mb) override
    {
        Mat slope, mean, var, bias;
        // The buffers must come in this file order; on a read failure this returns -1 without
        // setting a reason of its own.
        if (mb.load(channels_, 1, slope) || mb.load(channels_, 1, mean) ||
            mb.load(channels_, 1, var) || mb.load(channels_, 1, bias))
            return -1;
        // Folded once: y = b*x + a.
        if (!a_.create(channels_) || !b_.create(channels_))
            return fail("out of memory");
        for (int k = 0; k < channels_; k++) {
            float sd = std::sqrt(var.data()[k] + eps_);
            // var + eps of exactly zero would divide by zero; a small fixed deviation stands in
            // for it.
            if (sd == 0.f)
                sd = 0.0001f;
            b_.data()[k] = slope.data()[k] / sd;
            // Example: slope 2, mean 1, var 3, eps 1 gives sd 2, so b = 1 and a = bias - 1.
            a_.data()[k] = bias.data()[k] - slope.data()[k] * mean.data()[k] / sd;
        }
        return 0;
    }
    bool fuse_activation(int type, const std::vector<float> &params) override
    {
        // Only one activation is taken; a second one is declined.
        return act_.type == 0 && act_.set(type, params);
    }
    bool scale_shift_per_channel(std::vector<float> &scale, std::vector<float> &shift) const override
    {
        // Once an activation is fused, the layer is no longer a plain scale and shift, so it
        // declines.
        if (act_.type != 0)
            return false;
        scale.assign(b_.data(), b_.data() + channels_);
        shift.assign(a_.data(), a_.data() + channels_);
        return true;
    }
    int forward(const std::vector<const Mat *> &bottoms, std::vector<Mat *> &tops) override
    {
        if (bottoms.size() != 1 || tops.size() != 1)
            return fail("takes one input and one output");
        const Mat &in = *bottoms[0];
        Mat &out = *tops[0];
        ChannelView v = channel_view(in);
        // The input's channel groups must match the count the weights were loaded for.
        if (v.groups != channels_)
            return fail("has " + std::to_string(channels_) + " channels, the input " +
                        std::to_string(v.groups));
        if (!out.create_like(in))
            return fail("out of memory");
        const float *s = in.data();
        float *o = out.data();
        for (int k = 0; k < v.groups; k++) {
            scale_shift(s, o, v.inner, b_.data()[k], a_.data()[k]);
            // Per channel, while the channel is still in cache.
            act_.apply(o, v.inner);
            s += v.inner;
            o += v.inner;
        }
        return 0;
    }

private:
    int channels_ = 0;
    float eps_ = 0.f;
    Mat a_, b_;
    FusedActivation act_;
};
} // namespace

TNN_DEFINE_LAYER_CAPS(BatchNorm, BatchNorm, kLayerInPlace)

} // namespace tnn
