/*
 * A hard-swish activation over one input and one output: zero below -beta/alpha, identity above
 * the upper bound, and x * (alpha*x + beta) in between, with alpha and beta taken from params 0
 * and 1.
 */
#include "platform/nn/layer.h"
#include "platform/nn/layers/layer_util.h"

namespace tnn {

namespace {
class HardSwish : public Layer {
public:
    int load_param(const ParamDict &pd) override
    {
        alpha_ = pd.get(0, 0.2f);
        beta_ = pd.get(1, 0.5f);
        return 0;
    }
    int forward(const std::vector<const Mat *> &bottoms, std::vector<Mat *> &tops) override
    {
        if (bottoms.size() != 1 || tops.size() != 1)
            return fail("takes one input and one output");
        const float a = alpha_, b = beta_;
        // With the defaults 0.2 and 0.5 the bounds are -2.5 and 2.5, where the middle form gives 0
        // and 2.5, so the three pieces join.
        const float lower = -b / a, upper = 1.f / a + lower;
        bool ok = map_elements(*bottoms[0], *tops[0], [=](float x) {
            if (x < lower)
                return 0.f;
            if (x > upper)
                return x;
            return x * (x * a + b);
        });
        return ok ? 0 : fail("out of memory");
    }

private:
    float alpha_ = 0.2f, beta_ = 0.5f;
};
} // namespace

TNN_DEFINE_LAYER(HardSwish, HardSwish)

} // namespace tnn
