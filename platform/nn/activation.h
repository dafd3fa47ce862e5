// The activation that convolution-family and fully connected layers apply to every output
// element after bias (params 9 = type, 10 = float parameters). Fusing it into the layer saves
// a pass over the output, which is most of what a separate ReLU layer would cost.
#ifndef TOVIK_NN_ACTIVATION_H
#define TOVIK_NN_ACTIVATION_H

#include <cmath>
#include <cstddef>
#include <string>
#include <vector>

#include "platform/nn/paramdict.h"

namespace tnn {

struct Activation {
    enum { kNone = 0, kReLU = 1, kLeaky = 2, kClip = 3, kSigmoid = 4, kMish = 5, kHardSwish = 6 };

    int type = kNone;
    float p0 = 0.f;
    float p1 = 0.f;

    // Reads ids 9 and 10. Types that need parameters and lack them are refused: the file
    // format leaves their value undefined, and guessing one would silently change results.
    // Unknown types act as identity, as the format defines.
    bool load(const ParamDict &pd, std::string *why)
    {
        type = pd.get(9, 0);
        std::vector<float> params = pd.get_floats(10);
        size_t need = 0;
        if (type == kLeaky)
            need = 1;
        else if (type == kClip || type == kHardSwish)
            need = 2;
        if (params.size() < need) {
            if (why)
                *why = "activation_type " + std::to_string(type) + " needs " +
                       std::to_string(need) + " parameter(s) in id 10";
            return false;
        }
        if (type < kNone || type > kHardSwish)
            type = kNone;
        if (need >= 1)
            p0 = params[0];
        if (need >= 2)
            p1 = params[1];
        return true;
    }

    bool identity() const { return type == kNone; }

    float operator()(float v) const
    {
        switch (type) {
        case kReLU:
            return v > 0.f ? v : 0.f; // NaN gives 0 like fmaxf, without a libm call
        case kLeaky:
            return v > 0.f ? v : v * p0;
        case kClip:
            if (v < p0)
                v = p0;
            if (v > p1)
                v = p1;
            return v;
        case kSigmoid:
            return sigmoid(v);
        case kMish:
            return v * std::tanh(std::log(std::exp(v) + 1.f));
        case kHardSwish: {
            float lower = -p1 / p0;
            float upper = 1.f / p0 + lower;
            if (v < lower)
                return 0.f;
            if (v > upper)
                return v;
            return v * (v * p0 + p1);
        }
        default:
            return v;
        }
    }

    // In-place over n contiguous values; each type gets its own loop so the cheap ones
    // vectorize.
    void apply(float *p, size_t n) const
    {
        switch (type) {
        case kNone:
            return;
        case kReLU:
            for (size_t i = 0; i < n; i++)
                p[i] = p[i] > 0.f ? p[i] : 0.f;
            return;
        case kLeaky: {
            const float s = p0;
            for (size_t i = 0; i < n; i++)
                p[i] = p[i] > 0.f ? p[i] : p[i] * s;
            return;
        }
        case kClip: {
            const float lo = p0, hi = p1;
            for (size_t i = 0; i < n; i++) {
                float v = p[i];
                v = v < lo ? lo : v;
                p[i] = v > hi ? hi : v;
            }
            return;
        }
        default:
            for (size_t i = 0; i < n; i++)
                p[i] = (*this)(p[i]);
            return;
        }
    }

    static float sigmoid(float v)
    {
        const float lim = 88.3762626647949f;
        v = v < -lim ? -lim : (v > lim ? lim : v);
        return 1.f / (1.f + std::exp(-v));
    }
};

} // namespace tnn

#endif
