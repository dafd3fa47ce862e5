// ELU: alpha * (exp(x) - 1) below zero.
#include <cmath>

#include "blob_shape.h"
#include "platform/nn/layer.h"

namespace tnn {
namespace {

class ELU : public Layer {
public:
    int load_param(const ParamDict &pd) override
    {
        alpha_ = pd.get(0, 0.1f);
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
        for (size_t i = 0, n = a.total(); i < n; i++)
            y[i] = x[i] < 0.f ? alpha_ * (expf(x[i]) - 1.f) : x[i];
        return 0;
    }

private:
    float alpha_ = 0.1f;
};

} // namespace

TNN_DEFINE_LAYER(ELU, ELU)

} // namespace tnn
