/*
 * Applies the logistic function 1/(1+exp(-x)) to every element of its single input, writing a
 * same-shaped output through map_elements.
 */
#include <cmath>

#include "platform/nn/layer.h"
#include "platform/nn/layers/layer_util.h"

namespace tnn {

namespace {
class Sigmoid : public Layer {
public:
    int forward(const std::vector<const Mat *> &bottoms, std::vector<Mat *> &tops) override
    {
        if (bottoms.size() != 1 || tops.size() != 1)
            return fail("takes one input and one output");
        bool ok = map_elements(*bottoms[0], *tops[0], [](float x) {
            // Inputs are clamped to ±lim before exp, so any x beyond lim gives the same result as
            // lim itself.
            const float lim = 88.3762626647949f;
            float v = x < -lim ? -lim : (x > lim ? lim : x);
            return 1.f / (1.f + std::exp(-v));
        });
        return ok ? 0 : fail("out of memory");
    }
};
} // namespace

TNN_DEFINE_LAYER(Sigmoid, Sigmoid)

} // namespace tnn
