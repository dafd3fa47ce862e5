// Squeeze: drops size-1 axes, chosen by flags or by an axis list.
#include "platform/nn/layers/blob_shape.h"
#include "platform/nn/layer.h"

namespace tnn {
namespace {

class Squeeze : public Layer {
public:
    int load_param(const ParamDict &pd) override
    {
        // Keys 0, 1, 11 and 2 are flags for w, h, d and c; key 3 lists axes and, when non-empty,
        // overrides the flags.
        w_ = pd.get(0, 0);
        h_ = pd.get(1, 0);
        d_ = pd.get(11, 0);
        c_ = pd.get(2, 0);
        axes_ = pd.get_ints(3);
        return 0;
    }

    int forward(const std::vector<const Mat *> &bottoms, std::vector<Mat *> &tops) override
    {
        std::string why;
        if (bottoms.empty() || !readable_fp32(bottoms[0], why))
            return fail(why.empty() ? "needs one input" : why);
        const Mat &a = *bottoms[0];
        const NpShape s = np_shape(a);
        bool drop[4] = {false, false, false, false};
        if (!axes_.empty()) {
            for (int ax : axes_) {
                // Axes outside the input's rank are skipped without error.
                const int k = normalize_axis(ax, s.rank);
                if (k >= 0)
                    drop[k] = true;
            }
        } else {
            // Flags name ncnn axes; place them on the numpy view of this rank.
            const int r = s.rank;
            if (w_)
                drop[r - 1] = true;
            if (h_ && r >= 2)
                drop[r - 2] = true;
            if (d_ && r == 4)
                drop[1] = true;
            if (c_ && r >= 3)
                drop[0] = true;
        }
        NpShape o;
        // Only axes that are marked and of size 1 go; a marked axis of another size stays.
        // Example: (1,5,1) with every axis marked becomes (5).
        for (int i = 0; i < s.rank; i++)
            if (!(drop[i] && s.n[i] == 1))
                o.n[o.rank++] = s.n[i];
        // Dropping every axis leaves a 1-D blob of one element.
        if (o.rank == 0)
            o.rank = 1, o.n[0] = 1;
        Mat &out = *tops[0];
        if (!create_np(out, o))
            return fail("out of memory");
        // The element count and order are unchanged, so the data is copied as it stands.
        std::memcpy(out.data(), a.data(), a.total() * sizeof(float));
        return 0;
    }

private:
    int w_ = 0, h_ = 0, d_ = 0, c_ = 0;
    std::vector<int> axes_;
};

} // namespace

TNN_DEFINE_LAYER(Squeeze, Squeeze)

} // namespace tnn
