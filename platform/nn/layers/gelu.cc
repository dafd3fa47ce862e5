// GELU, exact (erfc) or with the tanh approximation.
#include <cmath>

#include "platform/nn/layers/blob_shape.h"
#include "platform/nn/layer.h"
#include "platform/nn/layers/layer_util.h"

namespace tnn {
namespace {

class GELU : public Layer {
public:
    int load_param(const ParamDict &pd) override
    {
        // Any nonzero param 0 selects the tanh form; 0, the default, selects the erfc form.
        fast_ = pd.get(0, 0);
        return 0;
    }

    int forward(const std::vector<const Mat *> &bottoms, std::vector<Mat *> &tops) override
    {
        std::string why;
        if (bottoms.empty() || !readable_fp32(bottoms[0], why))
            return fail(why.empty() ? "needs one input" : why);
        const Mat &a = *bottoms[0];
        // Both forms give 0 at v = 0, tend to 0 for large negative v and to v for large positive
        // v, since erfcf runs from 0 to 2 and tanhf from -1 to 1. For example, v = 1 gives about
        // 0.841 in either form.
        const bool ok =
            fast_ ? map_elements(a, *tops[0],
                                 [](float v) {
                                     return 0.5f * v *
                                            (1.f + tanhf(0.79788452f * (v + 0.044715f * v * v * v)));
                                 })
                  : map_elements(a, *tops[0], [](float v) { return 0.5f * v * erfcf(-0.70710678f * v); });
        return ok ? 0 : fail("out of memory");
    }

private:
    int fast_ = 0;
};

} // namespace

TNN_DEFINE_LAYER(GELU, GELU)

} // namespace tnn
