// Mish: x * tanh(softplus(x)), with softplus cut off beyond +-20 where it is x or exp(x).
#include <cmath>

#include "blob_shape.h"
#include "platform/nn/layer.h"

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
        Mat &out = *tops[0];
        if (!create_same(out, a))
            return fail("out of memory");
        const float *x = a.data();
        float *y = out.data();
        for (size_t i = 0, n = a.total(); i < n; i++) {
            const float v = x[i];
            const float sp = v > 20.f ? v : v < -20.f ? expf(v) : logf(expf(v) + 1.f);
            y[i] = v * tanhf(sp);
        }
        return 0;
    }
};

} // namespace

TNN_DEFINE_LAYER(Mish, Mish)

} // namespace tnn
