// Permute: transposes a blob's axes by one of ncnn's named orders.
#include "platform/nn/layers/blob_shape.h"
#include "platform/nn/layer.h"

namespace tnn {
namespace {

// numpy transpose axes per order type, on the (c,h,w) and (c,d,h,w) views.
const int k3d[6][3] = {{0, 1, 2}, {0, 2, 1}, {1, 0, 2}, {1, 2, 0}, {2, 0, 1}, {2, 1, 0}};
const int k4d[24][4] = {
    {0, 1, 2, 3}, {0, 1, 3, 2}, {0, 2, 1, 3}, {0, 2, 3, 1}, {0, 3, 1, 2}, {0, 3, 2, 1},
    {1, 0, 2, 3}, {1, 0, 3, 2}, {1, 2, 0, 3}, {1, 2, 3, 0}, {1, 3, 0, 2}, {1, 3, 2, 0},
    {2, 0, 1, 3}, {2, 0, 3, 1}, {2, 1, 0, 3}, {2, 1, 3, 0}, {2, 3, 0, 1}, {2, 3, 1, 0},
    {3, 0, 1, 2}, {3, 0, 2, 1}, {3, 1, 0, 2}, {3, 1, 2, 0}, {3, 2, 0, 1}, {3, 2, 1, 0}};
const int k2d[2][2] = {{0, 1}, {1, 0}};
const int k1d[1] = {0};

class Permute : public Layer {
public:
    int load_param(const ParamDict &pd) override
    {
        order_ = pd.get(0, 0);
        if (order_ < 0 || order_ > 23)
            return fail("unknown order_type " + std::to_string(order_));
        return 0;
    }

    int forward(const std::vector<const Mat *> &bottoms, std::vector<Mat *> &tops) override
    {
        std::string why;
        if (bottoms.empty() || !readable_fp32(bottoms[0], why))
            return fail(why.empty() ? "needs one input" : why);
        const Mat &a = *bottoms[0];
        const NpShape s = np_shape(a);
        const int *axes = k1d;
        if (s.rank == 2) {
            if (order_ > 1)
                return fail("order_type " + std::to_string(order_) + " needs a 3-D or 4-D input");
            axes = k2d[order_];
        } else if (s.rank == 3) {
            if (order_ > 5)
                return fail("order_type " + std::to_string(order_) + " needs a 4-D input");
            axes = k3d[order_];
        } else if (s.rank == 4) {
            axes = k4d[order_];
        }
        NpShape o = s;
        for (int i = 0; i < s.rank; i++)
            o.n[i] = s.n[axes[i]];
        Mat &out = *tops[0];
        if (!create_np(out, o))
            return fail("out of memory");
        transpose_np(a.data(), s, axes, out.data());
        return 0;
    }

private:
    int order_ = 0;
};

} // namespace

TNN_DEFINE_LAYER(Permute, Permute)

} // namespace tnn
