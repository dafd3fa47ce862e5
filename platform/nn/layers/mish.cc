// Mish: x * tanh(softplus(x)), with softplus cut off beyond +-20 where it is x or exp(x).
#include <cmath>

#include "platform/nn/layers/blob_shape.h"
#include "platform/nn/layer.h"
#include "platform/nn/layers/layer_util.h"

namespace tnn {
namespace {

class Mish : public Layer {
public:
    int forward(const std::vector<const Mat *> &bottoms, std::vector<Mat *> &tops) override
    {
        std::string why;
        if (bottoms.empty() || !readable_fp32(bottoms[0], why))
            return fail(why.empty() ? "needs one input" : why);
        const Mat &a = *bottoms[0];
        const bool ok = map_elements(a, *tops[0], [](float v) {
            const float sp = v > 20.f ? v : v < -20.f ? expf(v) : logf(expf(v) + 1.f);
            return v * tanhf(sp);
        });
        return ok ? 0 : fail("out of memory");
    }
};

} // namespace

TNN_DEFINE_LAYER(Mish, Mish)

} // namespace tnn
