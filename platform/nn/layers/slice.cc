// Slice: cuts one axis into consecutive ranges, one per output.
#include "platform/nn/layers/blob_shape.h"
#include "platform/nn/layer.h"

namespace tnn {
namespace {

class Slice : public Layer {
public:
    int load_param(const ParamDict &pd) override
    {
        // Key 0 gives one size per output, key 1 the axis and key 2 cut points; forward uses the
        // cut points whenever key 2 is non-empty and then ignores the sizes.
        slices_ = pd.get_ints(0);
        axis_ = pd.get(1, 0);
        indices_ = pd.get_ints(2);
        return 0;
    }

    int forward(const std::vector<const Mat *> &bottoms, std::vector<Mat *> &tops) override
    {
        std::string why;
        if (bottoms.empty() || !readable_fp32(bottoms[0], why))
            return fail(why.empty() ? "needs one input" : why);
        if (tops.empty())
            return fail("needs at least one output");
        const Mat &a = *bottoms[0];
        const NpShape s = np_shape(a);
        // A 1-D input always slices axis 0 whatever axis_ says; otherwise normalize_axis gives a
        // negative value for an out-of-range axis, which is rejected below.
        const int axis = s.rank == 1 ? 0 : normalize_axis(axis_, s.rank);
        if (axis < 0)
            return fail("axis " + std::to_string(axis_) + " is outside a " +
                        std::to_string(s.rank) + "-D input");
        const int n = (int)tops.size();
        const int S = s.n[axis];
        std::vector<int> &sizes = sizes_;
        sizes.assign(n, 0);
        int start = 0;
        if (!indices_.empty()) {
            if ((int)indices_.size() < n - 1)
                return fail("fewer indices than outputs need");
            // Output i ends at indices_[i], a negative one counting back from S, and the last
            // output runs to S. Example: S=10, n=3, indices {3,-2} give sizes 3, 5, 2.
            for (int i = 0; i < n; i++) {
                int end = S;
                if (i < n - 1) {
                    end = indices_[i];
                    if (end < 0)
                        end += S;
                }
                sizes[i] = end - start;
                start = end;
                if (sizes[i] < 0 || end > S)
                    return fail("index " + std::to_string(end) + " outside an axis of " +
                                std::to_string(S) + " or out of order");
            }
        } else {
            if ((int)slices_.size() < n)
                return fail("slices lists " + std::to_string(slices_.size()) + " sizes for " +
                            std::to_string(n) + " outputs");
            for (int i = 0; i < n; i++) {
                // -233 shares what remains evenly among this and the later outputs, rounding down.
                // Example: S=10 with three outputs all -233 gives 10/3=3, then 7/2=3, then 4.
                sizes[i] = slices_[i] == -233 ? (S - start) / (n - i) : slices_[i];
                if (sizes[i] < 0 || sizes[i] > S - start)
                    return fail("slice of " + std::to_string(slices_[i]) + " at " +
                                std::to_string(start) + " does not fit an axis of " +
                                std::to_string(S));
                start += sizes[i];
            }
        }
        // outer counts the blocks before the axis; each block holds in_run contiguous floats, and
        // output t takes run floats starting at offset within every block.
        size_t outer = 1;
        for (int i = 0; i < axis; i++)
            outer *= (size_t)s.n[i];
        const size_t inner = s.stride(axis);
        const size_t in_run = inner * S;
        size_t offset = 0;
        for (int t = 0; t < n; t++) {
            NpShape o = s;
            o.n[axis] = sizes[t];
            Mat &out = *tops[t];
            if (!create_np(out, o))
                return fail("out of memory");
            const size_t run = inner * sizes[t];
            // A zero-size output is still created but copies nothing.
            if (run)
                for (size_t k = 0; k < outer; k++)
                    std::memcpy(out.data() + k * run, a.data() + k * in_run + offset,
                                run * sizeof(float));
            offset += run;
        }
        return 0;
    }

private:
    std::vector<int> slices_, indices_;
    std::vector<int> sizes_; // kept so that a repeated shape reuses its storage
    int axis_ = 0;
};

} // namespace

TNN_DEFINE_LAYER(Slice, Slice)

} // namespace tnn
