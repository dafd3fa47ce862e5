// GELU, exact (erfc) or with the tanh approximation.
#include <cmath>

#include "blob_shape.h"
#include "platform/nn/layer.h"

namespace tnn {
namespace {

class GELU : public Layer {
public:
    int load_param(const ParamDict &pd) override
    {
        fast_ = pd.get(0, 0);
        return 0;
    }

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
        const size_t n = a.total();
        if (fast_)
            for (size_t i = 0; i < n; i++) {
                const float v = x[i];
                y[i] = 0.5f * v * (1.f + tanhf(0.79788452f * (v + 0.044715f * v * v * v)));
            }
        else
            for (size_t i = 0; i < n; i++)
                y[i] = 0.5f * x[i] * erfcf(-0.70710678f * x[i]);
        return 0;
    }

private:
    int fast_ = 0;
};

} // namespace

TNN_DEFINE_LAYER(GELU, GELU)

} // namespace tnn
