// UnaryOp: one math function applied to every element.
#include <cmath>

#include "platform/nn/layers/blob_shape.h"
#include "platform/nn/layer.h"
#include "platform/nn/layers/layer_util.h"

namespace tnn {
namespace {

class UnaryOp : public Layer {
public:
    int load_param(const ParamDict &pd) override
    {
        // Param 0 picks the function by code; when absent it is 0, absolute value.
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
        bool ok = true;
        // Each case maps every element through one float function via map_elements, which returns
        // false when the output cannot be allocated.
        switch (op_) {
        case 0: ok = map_elements(a, out, [](float v) { return fabsf(v); }); break;
        case 1: ok = map_elements(a, out, [](float v) { return -v; }); break;
        case 2: ok = map_elements(a, out, [](float v) { return floorf(v); }); break;
        case 3: ok = map_elements(a, out, [](float v) { return ceilf(v); }); break;
        case 4: ok = map_elements(a, out, [](float v) { return v * v; }); break;
        // Negative inputs give NaN under the C math rules, and zero gives +inf in the reciprocal
        // root below.
        case 5: ok = map_elements(a, out, [](float v) { return sqrtf(v); }); break;
        case 6: ok = map_elements(a, out, [](float v) { return 1.f / sqrtf(v); }); break;
        case 7: ok = map_elements(a, out, [](float v) { return expf(v); }); break;
        // Log of zero is -inf and of a negative value NaN; the same holds for log10 and, shifted
        // by one, for log1p.
        case 8: ok = map_elements(a, out, [](float v) { return logf(v); }); break;
        case 9: ok = map_elements(a, out, [](float v) { return sinf(v); }); break;
        case 10: ok = map_elements(a, out, [](float v) { return cosf(v); }); break;
        case 11: ok = map_elements(a, out, [](float v) { return tanf(v); }); break;
        case 12: ok = map_elements(a, out, [](float v) { return asinf(v); }); break;
        case 13: ok = map_elements(a, out, [](float v) { return acosf(v); }); break;
        case 14: ok = map_elements(a, out, [](float v) { return atanf(v); }); break;
        // A zero input gives an infinity carrying the zero's sign.
        case 15: ok = map_elements(a, out, [](float v) { return 1.f / v; }); break;
        case 16: ok = map_elements(a, out, [](float v) { return tanhf(v); }); break;
        case 17: ok = map_elements(a, out, [](float v) { return log10f(v); }); break;
        // Ties to even, as the default rounding mode does.
        case 18: ok = map_elements(a, out, [](float v) { return nearbyintf(v); }); break;
        case 19: ok = map_elements(a, out, [](float v) { return truncf(v); }); break;
        // Positive gives 1, negative -1, and zero or NaN 0, since NaN fails both comparisons.
        case 20: ok = map_elements(a, out, [](float v) { return v > 0 ? 1.f : v < 0 ? -1.f : 0.f; }); break;
        // expm1 and log1p keep precision for inputs near zero, where exp(v)-1 or log(1+v) would
        // lose it.
        case 21: ok = map_elements(a, out, [](float v) { return expm1f(v); }); break;
        case 22: ok = map_elements(a, out, [](float v) { return sinhf(v); }); break;
        case 23: ok = map_elements(a, out, [](float v) { return asinhf(v); }); break;
        case 24: ok = map_elements(a, out, [](float v) { return coshf(v); }); break;
        case 25: ok = map_elements(a, out, [](float v) { return acoshf(v); }); break;
        case 26: ok = map_elements(a, out, [](float v) { return atanhf(v); }); break;
        case 27: ok = map_elements(a, out, [](float v) { return log1pf(v); }); break;
        // Any code outside 0..27, negative ones included, copies the input unchanged.
        default: ok = map_elements(a, out, [](float v) { return v; }); // ncnn passes unknown ops through
        }
        // After the input check, allocation is the only failure this layer reports.
        return ok ? 0 : fail("out of memory");
    }

private:
    int op_ = 0;
};

} // namespace

TNN_DEFINE_LAYER(UnaryOp, UnaryOp)

} // namespace tnn
