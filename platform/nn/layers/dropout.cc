/*
 * Dropout at inference time: the single input is copied to the single output through map_elements
 * and scaled by the stored factor (param 0, default 1). No random masking is applied.
 */
#include "platform/nn/layer.h"
#include "platform/nn/layers/layer_util.h"

namespace tnn {

namespace {
class Dropout : public Layer {
public:
    int load_param(const ParamDict &pd) override
    {
        scale_ = pd.get(0, 1.f);
        return 0;
    }
    int forward(const std::vector<const Mat *> &bottoms, std::vector<Mat *> &tops) override
    {
        if (bottoms.size() != 1 || tops.size() != 1)
            return fail("takes one input and one output");
        const float s = scale_;
        // A factor of exactly 1 takes the plain copy lambda, which saves a multiply per element.
        bool ok = s == 1.f ? map_elements(*bottoms[0], *tops[0], [](float x) { return x; })
                           : map_elements(*bottoms[0], *tops[0], [s](float x) { return x * s; });
        return ok ? 0 : fail("out of memory");
    }

private:
    float scale_ = 1.f;
};
} // namespace

TNN_DEFINE_LAYER(Dropout, Dropout)

} // namespace tnn
