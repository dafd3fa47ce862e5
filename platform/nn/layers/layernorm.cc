// LayerNorm: each row, plane or channel normalised to zero mean and unit variance, then an
// optional per-position scale and shift.
#include <cmath>

#include "platform/nn/layers/blob_shape.h"
#include "platform/nn/layer.h"

namespace tnn {
namespace {

class LayerNorm : public Layer {
public:
    // Key 0 is affine_size, key 1 eps and key 2 the affine switch, which is on unless set to 0;
    // with affine on, the size must be positive because gamma and beta are read with it.
    int load_param(const ParamDict &pd) override
    {
        affine_size_ = pd.get(0, 0);
        eps_ = pd.get(1, 0.001f);
        affine_ = pd.get(2, 1);
        if (affine_ && affine_size_ < 1)
            return fail("affine_size must be at least 1");
        return 0;
    }

    int load_model(ModelBin &mb) override
    {
        // gamma then beta, affine_size_ floats each, in that order; nothing is read with affine
        // off.
        if (affine_ && (mb.load(affine_size_, 1, gamma_) || mb.load(affine_size_, 1, beta_)))
            return fail("cannot read gamma and beta of " + std::to_string(affine_size_));
        return 0;
    }

    int forward(const std::vector<const Mat *> &bottoms, std::vector<Mat *> &tops) override
    {
        std::string why;
        if (bottoms.empty() || !readable_fp32(bottoms[0], why))
            return fail(why.empty() ? "needs one input" : why);
        const Mat &a = *bottoms[0];
        // affine_size picks how much is normalised together.
        size_t group;
        // Example: a 3-D blob w=4, h=3, c=2 normalises rows of 4 when affine_size is 4, and planes
        // of 12 for any other value, since a 3-D blob never reaches the last case.
        if (a.dims == 1)
            group = (size_t)a.w;
        else if (a.dims == 2 || affine_size_ == a.w)
            group = (size_t)a.w;
        else if (a.dims == 3 || affine_size_ == a.w * a.h)
            group = (size_t)a.w * a.h;
        else
            group = (size_t)a.w * a.h * a.d;
        // gamma and beta are indexed by position within a group, so they need at least group
        // values; any values beyond group are not read.
        if (affine_ && group > (size_t)affine_size_)
            return fail("affine_size " + std::to_string(affine_size_) + " does not cover groups of " +
                        std::to_string(group) + " in " + shape_str(a));
        Mat &out = *tops[0];
        if (!create_same(out, a))
            return fail("out of memory");
        // Groups are consecutive runs of group elements; the example above gives 24 / 4 = 6 groups
        // or 24 / 12 = 2.
        const size_t groups = a.total() / group;
        for (size_t g = 0; g < groups; g++) {
            const float *x = a.data() + g * group;
            float *y = out.data() + g * group;
            float sum = 0.f;
            for (size_t i = 0; i < group; i++)
                sum += x[i];
            const float mean = sum / group;
            float sq = 0.f;
            for (size_t i = 0; i < group; i++)
                sq += (x[i] - mean) * (x[i] - mean);
            const float var = sq / group;
            // Population variance (divided by group); (x - mean) / sqrt(var + eps) is folded into
            // x * sa + sb.
            const float sa = 1.f / sqrtf(var + eps_), sb = -mean * sa;
            // With affine, gamma and beta are applied after normalising, one value per position in
            // the group.
            if (affine_) {
                const float *gm = gamma_.data(), *bt = beta_.data();
                for (size_t i = 0; i < group; i++)
                    y[i] = (x[i] * sa + sb) * gm[i] + bt[i];
            } else {
                for (size_t i = 0; i < group; i++)
                    y[i] = x[i] * sa + sb;
            }
        }
        return 0;
    }

private:
    int affine_size_ = 0, affine_ = 1;
    float eps_ = 0.001f;
    Mat gamma_, beta_;
};

} // namespace

TNN_DEFINE_LAYER(LayerNorm, LayerNorm)

} // namespace tnn
