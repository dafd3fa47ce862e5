/*
 * Multiplies each channel group of the input (from channel_view) by its own factor, and adds a
 * per-group bias when bias_term is set. The factors come from the model file, or from a second
 * input blob when scale_data_size is -233. Calls run load_param, then load_model, then forward.
 */
#include "platform/nn/layer.h"
#include "platform/nn/layers/layer_util.h"

namespace tnn {

namespace {
class Scale : public Layer {
public:
    int load_param(const ParamDict &pd) override
    {
        size_ = pd.get(0, 0);
        bias_term_ = pd.get(1, 0);
        // A bias is only read with stored scales, so a second-input scale cannot have one.
        if (size_ == -233 && bias_term_)
            return fail("a scale from the second input cannot have a bias");
        if (size_ < 0 && size_ != -233)
            return fail("bad scale_data_size " + std::to_string(size_));
        return 0;
    }
    int load_model(ModelBin &mb) override
    {
        // A scale taken from the second input has nothing to read from the file.
        if (size_ == -233)
            return 0;
        // A short read returns -1 with no message from this layer.
        if (mb.load(size_, 1, scale_))
            return -1;
        if (bias_term_ && mb.load(size_, 1, bias_))
            return -1;
        return 0;
    }
    int forward(const std::vector<const Mat *> &bottoms, std::vector<Mat *> &tops) override
    {
        const bool from_blob = size_ == -233;
        if (bottoms.size() != (from_blob ? 2u : 1u) || tops.size() != 1)
            return fail(from_blob ? "takes two inputs and one output"
                                  : "takes one input and one output");
        const Mat &in = *bottoms[0];
        Mat &out = *tops[0];
        ChannelView v = channel_view(in);
        const Mat &sc = from_blob ? *bottoms[1] : scale_;
        // The factor count must equal the group count exactly: 3 channels of 4x4 need exactly 3
        // scales.
        if ((size_t)v.groups != sc.total())
            return fail("has " + std::to_string(sc.total()) + " scales, the input " +
                        std::to_string(v.groups) + " channels");
        if (!out.create_like(in))
            return fail("out of memory");
        const float *s = in.data();
        float *o = out.data();
        // The bias choice is made once, and the split loop keeps the add out of the no-bias case.
        const bool bias = !from_blob && bias_term_;
        for (int k = 0; k < v.groups; k++) {
            const float m = sc.data()[k], b = bias ? bias_.data()[k] : 0.f;
            if (bias)
                for (size_t i = 0; i < v.inner; i++)
                    o[i] = s[i] * m + b;
            else
                for (size_t i = 0; i < v.inner; i++)
                    o[i] = s[i] * m;
            // Groups lie back to back, so both pointers advance by one group's inner size.
            s += v.inner;
            o += v.inner;
        }
        return 0;
    }

private:
    int size_ = 0;
    int bias_term_ = 0;
    Mat scale_, bias_;
};
} // namespace

TNN_DEFINE_LAYER(Scale, Scale)

} // namespace tnn
