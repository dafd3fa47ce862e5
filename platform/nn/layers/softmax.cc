/*
 * Normalizes an fp32 blob along one axis so that the values of each line along it sum to one,
 * subtracting the line's maximum before exp.
 */
#include <cfloat>
#include <cmath>

#include "platform/nn/layer.h"

namespace tnn {

namespace {
class Softmax : public Layer {
public:
    int load_param(const ParamDict &pd) override
    {
        axis_ = pd.get(0, 0);
        // A non-zero axis is refused at load unless param 1 is set as well.
        if (axis_ != 0 && pd.get(1, 0) == 0)
            return fail("a non-zero axis needs 1=1 (param is too old)");
        return 0;
    }
    int forward(const std::vector<const Mat *> &bottoms, std::vector<Mat *> &tops) override
    {
        if (bottoms.size() != 1 || tops.size() != 1)
            return fail("takes one input and one output");
        const Mat &in = *bottoms[0];
        Mat &out = *tops[0];
        // Sizes outermost first, as the axis counts them.
        int sizes[4];
        int n = in.dims;
        if (n == 1) {
            sizes[0] = in.w;
        } else if (n == 2) {
            sizes[0] = in.h, sizes[1] = in.w;
        } else if (n == 3) {
            sizes[0] = in.c, sizes[1] = in.h, sizes[2] = in.w;
        } else {
            sizes[0] = in.c, sizes[1] = in.d, sizes[2] = in.h, sizes[3] = in.w;
        }
        // A negative axis counts back from the rank; a 1-D blob always uses axis 0.
        int axis = n == 1 ? 0 : (axis_ < 0 ? axis_ + n : axis_);
        if (axis < 0 || axis >= n)
            return fail("axis " + std::to_string(axis_) + " out of range for a " +
                        std::to_string(n) + "-D blob");
        // Elements of one line lie inner apart. Example: c=2, h=3, w=4 with axis 1 gives outer 2,
        // len 3, inner 4, so line (o, j) starts at o*12+j.
        size_t outer = 1, inner = 1;
        for (int i = 0; i < axis; i++)
            outer *= sizes[i];
        for (int i = axis + 1; i < n; i++)
            inner *= sizes[i];
        const size_t len = sizes[axis];
        if (!out.create_like(in))
            return fail("out of memory");
        const float *src = in.data();
        float *dst = out.data();
        for (size_t o = 0; o < outer; o++) {
            for (size_t j = 0; j < inner; j++) {
                const float *s = src + o * len * inner + j;
                float *d = dst + o * len * inner + j;
                // With the maximum subtracted every exp argument is at most zero, so no term
                // overflows and, for finite inputs, sum is at least one.
                float m = -FLT_MAX;
                for (size_t i = 0; i < len; i++)
                    m = std::fmax(m, s[i * inner]);
                float sum = 0.f;
                for (size_t i = 0; i < len; i++) {
                    d[i * inner] = std::exp(s[i * inner] - m);
                    sum += d[i * inner];
                }
                for (size_t i = 0; i < len; i++)
                    d[i * inner] /= sum;
            }
        }
        return 0;
    }

private:
    int axis_ = 0;
};
} // namespace

TNN_DEFINE_LAYER(Softmax, Softmax)

} // namespace tnn
