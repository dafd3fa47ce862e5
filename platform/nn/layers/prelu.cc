// PReLU: a learned slope below zero, one per element (1-D), row (2-D) or channel, or shared.
#include "platform/nn/layers/blob_shape.h"
#include "platform/nn/layer.h"
#include "platform/nn/layers/layer_util.h"

namespace tnn {
namespace {

// Each value below zero is multiplied by the slope of its group from channel_view; other values
// pass unchanged.
class PReLU : public Layer {
public:
    int load_param(const ParamDict &pd) override
    {
        num_slope_ = pd.get(0, 0);
        // A single slope is shared by every group.
        if (num_slope_ < 1)
            return fail("num_slope must be at least 1");
        return 0;
    }

    int load_model(ModelBin &mb) override
    {
        if (mb.load(num_slope_, 1, slope_))
            return fail("cannot read " + std::to_string(num_slope_) + " slopes");
        return 0;
    }

    int forward(const std::vector<const Mat *> &bottoms, std::vector<Mat *> &tops) override
    {
        std::string why;
        if (bottoms.empty() || !readable_fp32(bottoms[0], why))
            return fail(why.empty() ? "needs one input" : why);
        const Mat &a = *bottoms[0];
        const ChannelView cv = channel_view(a);
        const size_t groups = (size_t)cv.groups, inner = cv.inner;
        // This only rejects too few slopes: 4 slopes on 3 channels passes and uses the first 3.
        if (num_slope_ > 1 && groups > (size_t)num_slope_)
            return fail(std::to_string(num_slope_) + " slopes for " + std::to_string(groups) +
                        " channels");
        Mat &out = *tops[0];
        if (!create_same(out, a))
            return fail("out of memory");
        const float *x = a.data();
        float *y = out.data();
        const float *k = slope_.data();
        // x and y advance through every group in turn, so the output follows the input's
        // contiguous order.
        for (size_t g = 0; g < groups; g++) {
            // With one slope, k[0] serves every group.
            const float sl = num_slope_ > 1 ? k[g] : k[0];
            for (size_t i = 0; i < inner; i++, x++, y++)
                *y = *x < 0.f ? *x * sl : *x;
        }
        return 0;
    }

private:
    int num_slope_ = 0;
    Mat slope_;
};

} // namespace

TNN_DEFINE_LAYER(PReLU, PReLU)

} // namespace tnn
