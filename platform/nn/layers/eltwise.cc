// Eltwise: product, (weighted) sum or maximum of equally shaped inputs.
#include "platform/nn/layers/blob_shape.h"
#include "platform/nn/layer.h"

namespace tnn {
namespace {

class Eltwise : public Layer {
public:
    int load_param(const ParamDict &pd) override
    {
        // op_ 0 multiplies, 1 sums and 2 takes the maximum; any other value is rejected just
        // below.
        op_ = pd.get(0, 0);
        // Optional per-input weights for the sum. Empty means an unweighted sum, and any values
        // past the input count are never read.
        coeffs_ = pd.get_floats(1);
        if (op_ < 0 || op_ > 2)
            return fail("unknown op_type " + std::to_string(op_));
        return 0;
    }

    int forward(const std::vector<const Mat *> &bottoms, std::vector<Mat *> &tops) override
    {
        if (bottoms.size() < 2)
            return fail("needs at least two inputs");
        std::string why;
        // Every input must be readable fp32 and match the first in dims and all four extents, so
        // one flat index addresses the same element in each.
        for (const Mat *b : bottoms) {
            if (!readable_fp32(b, why))
                return fail(why);
            const Mat &f = *bottoms[0];
            if (b->dims != f.dims || b->w != f.w || b->h != f.h || b->d != f.d || b->c != f.c)
                return fail("input " + shape_str(*b) + " differs from " + shape_str(f));
        }
        // Coefficients only matter for op 1, and fewer coefficients than inputs fails the layer,
        // e.g. three inputs with two coeffs.
        const bool weighted = op_ == 1 && !coeffs_.empty();
        if (weighted && coeffs_.size() < bottoms.size())
            return fail("coeffs lists " + std::to_string(coeffs_.size()) + " values for " +
                        std::to_string(bottoms.size()) + " inputs");
        Mat &out = *tops[0];
        if (!create_same(out, *bottoms[0]))
            return fail("out of memory");
        const size_t n = out.total();
        float *y = out.data();
        // The first two inputs are combined straight into y, so y needs no initial fill; inputs
        // from index 2 then fold in one at a time.
        const float *x0 = bottoms[0]->data(), *x1 = bottoms[1]->data();
        if (op_ == 0)
            for (size_t i = 0; i < n; i++)
                y[i] = x0[i] * x1[i];
        else if (op_ == 1 && !weighted)
            for (size_t i = 0; i < n; i++)
                y[i] = x0[i] + x1[i];
        else if (op_ == 1)
            for (size_t i = 0; i < n; i++)
                y[i] = x0[i] * coeffs_[0] + x1[i] * coeffs_[1];
        else
            for (size_t i = 0; i < n; i++)
                y[i] = x0[i] < x1[i] ? x1[i] : x0[i];
        // Example weighted sum: coeffs {2, 0.5, 1} and values 1, 4, 3 give 1*2 + 4*0.5 = 4 after
        // the first pass, then 4 + 3*1 = 7.
        for (size_t k = 2; k < bottoms.size(); k++) {
            const float *x = bottoms[k]->data();
            if (op_ == 0)
                for (size_t i = 0; i < n; i++)
                    y[i] *= x[i];
            else if (op_ == 1 && !weighted)
                for (size_t i = 0; i < n; i++)
                    y[i] += x[i];
            else if (op_ == 1)
                for (size_t i = 0; i < n; i++)
                    y[i] += x[i] * coeffs_[k];
            else
                for (size_t i = 0; i < n; i++)
                    y[i] = y[i] < x[i] ? x[i] : y[i];
        }
        return 0;
    }

private:
    int op_ = 0;
    std::vector<float> coeffs_;
};

} // namespace

TNN_DEFINE_LAYER(Eltwise, Eltwise)

} // namespace tnn
