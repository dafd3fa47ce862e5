// BinaryOp: an arithmetic op between two blobs (broadcast ncnn's way) or a blob and a scalar.
#include <cmath>

#include "platform/nn/layers/blob_shape.h"
#include "platform/nn/layer.h"

namespace tnn {
namespace {

// The order gives each op its op_type number from the parameters; kOpCount bounds the check in
// load_param.
enum {
    kAdd, kSub, kMul, kDiv, kMax, kMin, kPow, kRSub, kRDiv, kRPow, kAtan2, kRAtan2, kFmod,
    kRFmod, kLogAddExp, kFloorDivide, kRFloorDivide, kRemainder, kRRemainder, kOpCount
};

// Applies op over the broadcast shape; strides are 0 on an axis where the operand repeats.
template <class Op>
void apply(const Broadcast &bc, const float *a, const float *b, float *y, Op op)
{
    // Lines the shape up to four axes by prepending axes of size 1 and stride 0. Example: an
    // output of rank 2, [3, 5], gives n = {1, 1, 3, 5}.
    const int lead = 4 - bc.out.rank;
    int n[4];
    size_t sa[4], sb[4];
    for (int i = 0; i < 4; i++) {
        const int k = i - lead;
        n[i] = k >= 0 ? bc.out.n[k] : 1;
        sa[i] = k >= 0 ? bc.sa[k] : 0;
        sb[i] = k >= 0 ? bc.sb[k] : 0;
    }
    for (int i0 = 0; i0 < n[0]; i0++)
        for (int i1 = 0; i1 < n[1]; i1++)
            for (int i2 = 0; i2 < n[2]; i2++) {
                const float *pa = a + i0 * sa[0] + i1 * sa[1] + i2 * sa[2];
                const float *pb = b + i0 * sb[0] + i1 * sb[1] + i2 * sb[2];
                // The innermost loop is picked by which operand moves along the last axis; a zero
                // stride repeats one value across it.
                if (sa[3] && sb[3])
                    for (int x = 0; x < n[3]; x++)
                        y[x] = op(pa[x], pb[x]);
                else if (sa[3])
                    for (int x = 0; x < n[3]; x++)
                        y[x] = op(pa[x], *pb);
                else if (sb[3])
                    for (int x = 0; x < n[3]; x++)
                        y[x] = op(*pa, pb[x]);
                else
                    for (int x = 0; x < n[3]; x++)
                        y[x] = op(*pa, *pb);
                // The output is dense in broadcast order, so it simply advances one innermost run
                // at a time.
                y += n[3];
            }
}

inline float logaddexp(float a, float b)
{
    // Subtracting the larger value keeps the exp argument at or below zero. Example: 1000 and 999
    // give 1000 + log1p(e^-1) without overflowing.
    const float m = a > b ? a : b, n = a > b ? b : a;
    return m + log1pf(expf(n - m));
}

void dispatch(int op, const Broadcast &bc, const float *a, const float *b, float *y)
{
    // The r-variants swap the operands of their base op.
    switch (op) {
    case kAdd: return apply(bc, a, b, y, [](float p, float q) { return p + q; });
    case kSub: return apply(bc, a, b, y, [](float p, float q) { return p - q; });
    case kMul: return apply(bc, a, b, y, [](float p, float q) { return p * q; });
    case kDiv: return apply(bc, a, b, y, [](float p, float q) { return p / q; });
    // When either operand is NaN the comparison is false, so kMax and kMin return p.
    case kMax: return apply(bc, a, b, y, [](float p, float q) { return p < q ? q : p; });
    case kMin: return apply(bc, a, b, y, [](float p, float q) { return q < p ? q : p; });
    case kPow: return apply(bc, a, b, y, [](float p, float q) { return powf(p, q); });
    case kRSub: return apply(bc, a, b, y, [](float p, float q) { return q - p; });
    case kRDiv: return apply(bc, a, b, y, [](float p, float q) { return q / p; });
    case kRPow: return apply(bc, a, b, y, [](float p, float q) { return powf(q, p); });
    case kAtan2: return apply(bc, a, b, y, [](float p, float q) { return atan2f(p, q); });
    case kRAtan2: return apply(bc, a, b, y, [](float p, float q) { return atan2f(q, p); });
    case kFmod: return apply(bc, a, b, y, [](float p, float q) { return fmodf(p, q); });
    case kRFmod: return apply(bc, a, b, y, [](float p, float q) { return fmodf(q, p); });
    case kLogAddExp: return apply(bc, a, b, y, [](float p, float q) { return logaddexp(p, q); });
    // The quotient is floored: -7 / 2 gives -4. remainderf rounds the quotient to the nearest
    // value, ties to even: remainder(7, 2) is 7 - 2*4 = -1.
    case kFloorDivide: return apply(bc, a, b, y, [](float p, float q) { return floorf(p / q); });
    case kRFloorDivide: return apply(bc, a, b, y, [](float p, float q) { return floorf(q / p); });
    case kRemainder: return apply(bc, a, b, y, [](float p, float q) { return remainderf(p, q); });
    case kRRemainder: return apply(bc, a, b, y, [](float p, float q) { return remainderf(q, p); });
    }
}

// ncnn lines a lower-rank operand up with the outer axes of the other: numpy shape plus
// trailing ones, except that a 1-D operand whose length differs from the other's outermost
// size runs along w instead.
NpShape align(const NpShape &low, const NpShape &high)
{
    NpShape r;
    r.rank = high.rank;
    // A 1-D operand whose length equals the other's outermost size takes the normal path and lines
    // up with that outermost axis.
    if (low.rank == 1 && low.n[0] != high.n[0]) {
        r.n[high.rank - 1] = low.n[0];
        return r;
    }
    for (int i = 0; i < low.rank; i++)
        r.n[i] = low.n[i];
    return r;
}

class BinaryOp : public Layer {
public:
    int load_param(const ParamDict &pd) override
    {
        op_ = pd.get(0, 0);
        with_scalar_ = pd.get(1, 0);
        // The scalar operand, used when with_scalar is set.
        b_ = pd.get(2, 0.f);
        if (op_ < 0 || op_ >= kOpCount)
            return fail("unknown op_type " + std::to_string(op_));
        return 0;
    }

    int forward(const std::vector<const Mat *> &bottoms, std::vector<Mat *> &tops) override
    {
        std::string why;
        if (bottoms.empty() || !readable_fp32(bottoms[0], why))
            return fail(why.empty() ? "needs an input" : why);
        const Mat &a = *bottoms[0];
        Mat &out = *tops[0];
        if (with_scalar_) {
            Broadcast bc;
            // An operand of a's rank left at NpShape's own sizes. Passing &b_ means every read of
            // the second operand lands on the scalar, which relies on its strides being zero.
            NpShape one;
            one.rank = a.dims;
            broadcast_shapes(np_shape(a), one, bc);
            if (!create_same(out, a))
                return fail("out of memory");
            dispatch(op_, bc, a.data(), &b_, out.data());
            return 0;
        }
        if (bottoms.size() < 2 || !readable_fp32(bottoms[1], why))
            return fail(why.empty() ? "needs two inputs" : "second " + why);
        const Mat &b = *bottoms[1];
        NpShape sa = np_shape(a), sb = np_shape(b);
        // Only the lower-rank operand is realigned; equal ranks go straight to broadcasting.
        if (sa.rank < sb.rank)
            sa = align(sa, sb);
        else if (sb.rank < sa.rank)
            sb = align(sb, sa);
        Broadcast bc;
        if (!broadcast_shapes(sa, sb, bc))
            return fail("cannot broadcast " + shape_str(a) + " with " + shape_str(b));
        if (!create_np(out, bc.out))
            return fail("out of memory");
        // a is always the op's first argument p, so the r-ops compute with bottoms[1] first.
        dispatch(op_, bc, a.data(), b.data(), out.data());
        return 0;
    }

private:
    int op_ = 0, with_scalar_ = 0;
    float b_ = 0.f;
};

} // namespace

// Registered with no caps, so the Net never runs it in place or hands it int8 blobs.
TNN_DEFINE_LAYER(BinaryOp, BinaryOp)

} // namespace tnn
