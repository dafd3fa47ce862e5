// Concat: joins inputs of equal rank along one axis, in input order.
#include "platform/nn/layers/blob_shape.h"
#include "platform/nn/layer.h"

namespace tnn {
namespace {

class Concat : public Layer {
public:
    int load_param(const ParamDict &pd) override
    {
        axis_ = pd.get(0, 0);
        return 0;
    }

    int forward(const std::vector<const Mat *> &bottoms, std::vector<Mat *> &tops) override
    {
        // The empty check has to come first, because bottoms[0] sets the rank and the sizes that
        // every input must match.
        if (bottoms.empty())
            return fail("needs at least one input");
        std::string why;
        for (const Mat *b : bottoms)
            if (!readable_fp32(b, why))
                return fail(why);
        const NpShape first = np_shape(*bottoms[0]);
        // A 1-D blob has only w to join, whatever the axis says.
        const int axis = first.rank == 1 ? 0 : normalize_axis(axis_, first.rank);
        if (axis < 0)
            return fail("axis " + std::to_string(axis_) + " is outside a " +
                        std::to_string(first.rank) + "-D input");
        NpShape o = first;
        // o starts from the first input's shape with the join axis zeroed; each input, the first
        // included, then adds its size on that axis.
        o.n[axis] = 0;
        for (const Mat *b : bottoms) {
            const NpShape s = np_shape(*b);
            // Every input must match the first in rank and in each size off the join axis.
            bool ok = s.rank == first.rank;
            for (int i = 0; ok && i < s.rank; i++)
                ok = i == axis || s.n[i] == first.n[i];
            if (!ok)
                return fail("cannot join " + shape_str(*b) + " to " + shape_str(*bottoms[0]) +
                            " on axis " + std::to_string(axis));
            o.n[axis] += s.n[axis];
        }
        Mat &out = *tops[0];
        if (!create_np(out, o))
            return fail("out of memory");
        // Each input contributes one contiguous run per outer index.
        size_t outer = 1;
        for (int i = 0; i < axis; i++)
            outer *= (size_t)o.n[i];
        // Each input copies one slab of its own length per outer index into the wider output slab,
        // at a running offset. Joining (2,3,4) and (2,5,4) on axis 1 gives outer 2, runs of 12 and
        // 20 and out_run 32, and the second input lands at offset 12 of each 32.
        const size_t out_run = o.stride(axis) * o.n[axis];
        size_t offset = 0;
        for (const Mat *b : bottoms) {
            const NpShape s = np_shape(*b);
            const size_t run = s.stride(axis) * s.n[axis];
            const float *src = b->data();
            float *dst = out.data() + offset;
            for (size_t k = 0; k < outer; k++)
                std::memcpy(dst + k * out_run, src + k * run, run * sizeof(float));
            offset += run;
        }
        return 0;
    }

private:
    int axis_ = 0;
};

} // namespace

TNN_DEFINE_LAYER(Concat, Concat)

} // namespace tnn
