/*
 * Computes x times sigmoid(x) for every element of one input; unlike Sigmoid there is no clamp,
 * and for very negative x exp overflows so the result goes to zero.
 */
#include <cmath>

#include "platform/nn/layer.h"
#include "platform/nn/layers/layer_util.h"

namespace tnn {

namespace {
class Swish : public Layer {
public:
    int forward(const std::vector<const Mat *> &bottoms, std::vector<Mat *> &tops) override
    {
        if (bottoms.size() != 1 || tops.size() != 1)
            return fail("takes one input and one output");
        bool ok = map_elements(*bottoms[0], *tops[0],
                               [](float x) { return x / (1.f + std::exp(-x)); });
        return ok ? 0 : fail("out of memory");
    }
};
} // namespace

TNN_DEFINE_LAYER(Swish, Swish)

} // namespace tnn
