// UnaryOp: one math function applied to every element.
#include <cmath>

#include "blob_shape.h"
#include "platform/nn/layer.h"

namespace tnn {
namespace {

template <class F>
void apply(const float *x, float *y, size_t n, F f)
{
    for (size_t i = 0; i < n; i++)
        y[i] = f(x[i]);
}

class UnaryOp : public Layer {
public:
    int load_param(const ParamDict &pd) override
    {
        op_ = pd.get(0, 0);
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
        switch (op_) {
        case 0: apply(x, y, n, [](float v) { return fabsf(v); }); break;
        case 1: apply(x, y, n, [](float v) { return -v; }); break;
        case 2: apply(x, y, n, [](float v) { return floorf(v); }); break;
        case 3: apply(x, y, n, [](float v) { return ceilf(v); }); break;
        case 4: apply(x, y, n, [](float v) { return v * v; }); break;
        case 5: apply(x, y, n, [](float v) { return sqrtf(v); }); break;
        case 6: apply(x, y, n, [](float v) { return 1.f / sqrtf(v); }); break;
        case 7: apply(x, y, n, [](float v) { return expf(v); }); break;
        case 8: apply(x, y, n, [](float v) { return logf(v); }); break;
        case 9: apply(x, y, n, [](float v) { return sinf(v); }); break;
        case 10: apply(x, y, n, [](float v) { return cosf(v); }); break;
        case 11: apply(x, y, n, [](float v) { return tanf(v); }); break;
        case 12: apply(x, y, n, [](float v) { return asinf(v); }); break;
        case 13: apply(x, y, n, [](float v) { return acosf(v); }); break;
        case 14: apply(x, y, n, [](float v) { return atanf(v); }); break;
        case 15: apply(x, y, n, [](float v) { return 1.f / v; }); break;
        case 16: apply(x, y, n, [](float v) { return tanhf(v); }); break;
        case 17: apply(x, y, n, [](float v) { return log10f(v); }); break;
        // Ties to even, as the default rounding mode does.
        case 18: apply(x, y, n, [](float v) { return nearbyintf(v); }); break;
        case 19: apply(x, y, n, [](float v) { return truncf(v); }); break;
        case 20: apply(x, y, n, [](float v) { return v > 0 ? 1.f : v < 0 ? -1.f : 0.f; }); break;
        case 21: apply(x, y, n, [](float v) { return expm1f(v); }); break;
        case 22: apply(x, y, n, [](float v) { return sinhf(v); }); break;
        case 23: apply(x, y, n, [](float v) { return asinhf(v); }); break;
        case 24: apply(x, y, n, [](float v) { return coshf(v); }); break;
        case 25: apply(x, y, n, [](float v) { return acoshf(v); }); break;
        case 26: apply(x, y, n, [](float v) { return atanhf(v); }); break;
        case 27: apply(x, y, n, [](float v) { return log1pf(v); }); break;
        default: std::memcpy(y, x, n * sizeof(float)); // ncnn passes unknown ops through
        }
        return 0;
    }

private:
    int op_ = 0;
};

} // namespace

TNN_DEFINE_LAYER(UnaryOp, UnaryOp)

} // namespace tnn
