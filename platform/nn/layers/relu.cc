/*
 * Applies ReLU element by element through map_elements: a negative value becomes 0, or the value
 * times slope when param 0 is nonzero.
 */
#include "platform/nn/layer.h"
#include "platform/nn/layers/layer_util.h"

namespace tnn {

namespace {
class ReLU : public Layer {
public:
    int load_param(const ParamDict &pd) override
    {
        slope_ = pd.get(0, 0.f);
        return 0;
    }
    int forward(const std::vector<const Mat *> &bottoms, std::vector<Mat *> &tops) override
    {
        if (bottoms.size() != 1 || tops.size() != 1)
            return fail("takes one input and one output");
        // The slope is tested once here, so the zero case runs a lambda without the multiply.
        const float s = slope_;
        // The test is x < 0, so -0.0 and NaN pass unchanged.
        bool ok = s == 0.f
                      ? map_elements(*bottoms[0], *tops[0], [](float x) { return x < 0.f ? 0.f : x; })
                      : map_elements(*bottoms[0], *tops[0], [s](float x) { return x < 0.f ? x * s : x; });
        // A false from map_elements is reported only as a memory failure.
        return ok ? 0 : fail("out of memory");
    }

private:
    float slope_ = 0.f;
};
} // namespace

TNN_DEFINE_LAYER(ReLU, ReLU)

} // namespace tnn
