// ELU: alpha * (exp(x) - 1) below zero.
#include <cmath>

#include "platform/nn/layers/blob_shape.h"
#include "platform/nn/layer.h"
#include "platform/nn/layers/layer_util.h"

namespace tnn {
namespace {

class ELU : public Layer {
public:
    int load_param(const ParamDict &pd) override
    {
        // alpha_ (param 0, default 0.1) is the level that negative outputs approach, since expf(x)
        // - 1 tends to -1 as x falls.
        alpha_ = pd.get(0, 0.1f);
        return 0;
    }

    int forward(const std::vector<const Mat *> &bottoms, std::vector<Mat *> &tops) override
    {
        std::string why;
        if (bottoms.empty() || !readable_fp32(bottoms[0], why))
            return fail(why.empty() ? "needs one input" : why);
        const Mat &a = *bottoms[0];
        const float al = alpha_;
        // Non-negative values pass unchanged; e.g. with alpha 0.1, x = -1 gives 0.1 * (0.368 - 1)
        // = -0.063.
        const bool ok =
            map_elements(a, *tops[0], [al](float v) { return v < 0.f ? al * (expf(v) - 1.f) : v; });
        return ok ? 0 : fail("out of memory");
    }

private:
    float alpha_ = 0.1f;
};

} // namespace

TNN_DEFINE_LAYER(ELU, ELU)

} // namespace tnn
