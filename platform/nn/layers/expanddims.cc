// ExpandDims: inserts size-1 axes at positions of the output's numpy view.
#include "platform/nn/layers/blob_shape.h"
#include "platform/nn/layer.h"

namespace tnn {
namespace {

class ExpandDims : public Layer {
public:
    int load_param(const ParamDict &pd) override
    {
        // Axes come from param 3 and index the output, whose rank is the input rank plus the
        // number of axes.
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
        Mat &out = *tops[0];
        const int rank = s.rank + (int)axes_.size();
        // With no axes, or more than four output axes, the output is assigned the input as is and
        // fails only if the result has no dims.
        if (axes_.empty() || rank > 4) {
            // ncnn hands the input back when the result would exceed four axes.
            out = a;
            return out.dims ? 0 : fail("out of memory");
        }
        bool added[4] = {false, false, false, false};
        for (int ax : axes_) {
            const int k = normalize_axis(ax, rank);
            // An axis that normalize_axis rejects, or one already marked, fails the whole layer.
            if (k < 0 || added[k])
                return fail("axis " + std::to_string(ax) + " is outside a " +
                            std::to_string(rank) + "-D output or repeated");
            added[k] = true;
        }
        NpShape o;
        o.rank = rank;
        // Marked positions get size 1 and the rest take the input sizes in order; e.g. input (3,5)
        // with axes {0,2} gives (1,3,1,5).
        for (int i = 0, j = 0; i < rank; i++)
            o.n[i] = added[i] ? 1 : s.n[j++];
        if (!create_np(out, o))
            return fail("out of memory");
        // Inserting size-1 axes keeps the element order, so the data is copied as one flat block.
        std::memcpy(out.data(), a.data(), a.total() * sizeof(float));
        return 0;
    }

private:
    std::vector<int> axes_;
};

} // namespace

TNN_DEFINE_LAYER(ExpandDims, ExpandDims)

} // namespace tnn
