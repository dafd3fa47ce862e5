/*
 * Clamps every element of the single input into [param 0, param 1] through map_elements; a missing
 * bound stays at plus or minus FLT_MAX, so no finite value is clamped on that side.
 */
#include <cfloat>

#include "platform/nn/layer.h"
#include "platform/nn/layers/layer_util.h"

namespace tnn {

namespace {
class Clip : public Layer {
public:
    int load_param(const ParamDict &pd) override
    {
        min_ = pd.get(0, -FLT_MAX);
        max_ = pd.get(1, FLT_MAX);
        return 0;
    }
    int forward(const std::vector<const Mat *> &bottoms, std::vector<Mat *> &tops) override
    {
        if (bottoms.size() != 1 || tops.size() != 1)
            return fail("takes one input and one output");
        const float lo = min_, hi = max_;
        bool ok = map_elements(*bottoms[0], *tops[0], [lo, hi](float x) {
            // A NaN fails both comparisons and passes through unchanged.
            if (x < lo)
                x = lo;
            if (x > hi)
                x = hi;
            return x;
        });
        return ok ? 0 : fail("out of memory");
    }

private:
    float min_ = -FLT_MAX, max_ = FLT_MAX;
};
} // namespace

TNN_DEFINE_LAYER(Clip, Clip)

} // namespace tnn
