// Reshape: the logical element sequence with new sizes. 0 keeps the same-named input size,
// -1 is inferred, and -233 drops the axis (which decides the output rank).
#include "platform/nn/layers/blob_shape.h"
#include "platform/nn/layer.h"
#include "platform/nn/layers/shape_expr.h"

namespace tnn {
namespace {

// Copies the input's values unchanged under new sizes; load_param fixes the output rank, and
// forward resolves 0 and -1 against the actual input.
class Reshape : public Layer {
public:
    int load_param(const ParamDict &pd) override
    {
        // -233 marks an axis as absent; it is the default for all four sizes.
        w_ = pd.get(0, -233);
        h_ = pd.get(1, -233);
        d_ = pd.get(11, -233);
        c_ = pd.get(2, -233);
        const std::string text = pd.get_string(6, "");
        expr_ = ShapeExpr();
        // A shape expression (param 6) replaces the fixed sizes, and its number of sizes becomes
        // the rank.
        if (!text.empty()) {
            std::string why;
            if (!expr_.parse(text, why))
                return fail("bad shape expression \"" + text + "\": " + why);
            rank_ = expr_.count();
            if (rank_ < 1 || rank_ > 4)
                return fail("shape expression must give 1 to 4 sizes");
            return 0;
        }
        // Checked in this order on purpose: a missing h gives rank 1 even when c is set.
        rank_ = 4;
        // For example w=2, h=3, c=4 with no d ends at rank 3.
        if (d_ == -233)
            rank_ = 3;
        if (c_ == -233)
            rank_ = 2;
        if (h_ == -233)
            rank_ = 1;
        if (w_ == -233)
            rank_ = 0;
        if (rank_ == 0)
            return fail("no output size given");
        return 0;
    }

    int forward(const std::vector<const Mat *> &bottoms, std::vector<Mat *> &tops) override
    {
        std::string why;
        if (bottoms.empty() || !readable_fp32(bottoms[0], why))
            return fail(why.empty() ? "needs one input" : why);
        const Mat &a = *bottoms[0];
        int w = w_, h = h_, d = d_, c = c_;
        if (!expr_.empty()) {
            std::vector<int> v;
            // v holds rank_ sizes, because rank_ was taken from the expression's count.
            if (!expr_.eval(bottoms, v, why))
                return fail(why);
            // Written w[,h[,c]] or w,h,d,c.
            w = v[0];
            h = rank_ >= 2 ? v[1] : 1;
            if (rank_ == 3)
                c = v[2];
            if (rank_ == 4)
                d = v[2], c = v[3];
        }
        const long long total = (long long)a.total();
        // 0 is resolved after the expression, so an expression that yields 0 also keeps the
        // input's size.
        if (w == 0)
            w = a.w;
        if (h == 0)
            h = a.h;
        if (d == 0)
            d = a.d;
        if (c == 0)
            c = a.c;
        // Axes beyond the rank are forced to 1 so they do not change the element product.
        if (rank_ < 4)
            d = 1;
        if (rank_ < 3)
            c = 1;
        if (rank_ < 2)
            h = 1;
        // Sizes other than the inferred one must be positive before dividing by them.
        int *sz[4] = {&w, &h, &d, &c};
        int unknown = 0;
        long long known = 1;
        // Each size is checked against total / size before multiplying, so known never exceeds
        // total and cannot overflow: with 24 elements, w=5 then h=5 fails because 5 > 24/5 = 4.
        for (int *p : sz) {
            if (*p == -1)
                unknown++;
            else if (*p <= 0)
                return fail("bad output size " + std::to_string(*p));
            else if (known > total / *p)
                return fail("cannot reshape " + shape_str(a) + ": the sizes given exceed its " +
                            std::to_string(total) + " elements");
            else
                known *= *p;
        }
        if (unknown > 1)
            return fail("more than one size to infer");
        // With 24 elements, w=-1 and h=4 give known 4, so w becomes 6.
        for (int *p : sz)
            if (*p == -1) {
                if (known == 0 || total % known != 0)
                    return fail("cannot infer a size: " + std::to_string(total) +
                                " elements do not divide by " + std::to_string(known));
                *p = (int)(total / known);
                known *= *p;
            }
        // Without an inferred size the product must match exactly: 2x3 for 24 elements fails.
        if (known != total)
            return fail("cannot reshape " + shape_str(a) + " (" + std::to_string(total) +
                        " elements) to " + std::to_string(known) + " elements");
        Mat &out = *tops[0];
        // In place the values are already where they belong: only the shape changes.
        const bool in_place = &out == &a;
        // The output is always created with 4-byte elements, matching the fp32 input that
        // readable_fp32 requires.
        if (!out.create_shape(rank_, w, h, d, c, 4))
            return fail("out of memory");
        // An empty input copies nothing.
        if (total && !in_place)
            std::memcpy(out.data(), a.data(), (size_t)total * sizeof(float));
        return 0;
    }

private:
    int w_ = -233, h_ = -233, d_ = -233, c_ = -233, rank_ = 0;
    ShapeExpr expr_;
};

} // namespace

// The in-place flag lets out and the input be one Mat, which forward handles by skipping the copy.
TNN_DEFINE_LAYER_CAPS(Reshape, Reshape, kLayerInPlace | kLayerKeepsOrder)

} // namespace tnn
