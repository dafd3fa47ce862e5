/*
 * Copies its one input into every output, keeping elemsize so int8 blobs pass too; a copy whose
 * element count differs from the input's means allocation failed.
 */
#include "platform/nn/layer.h"

namespace tnn {

namespace {
class Split : public Layer {
public:
    int forward(const std::vector<const Mat *> &bottoms, std::vector<Mat *> &tops) override
    {
        if (bottoms.size() != 1)
            return fail("takes exactly one input");
        for (Mat *t : tops) {
            *t = *bottoms[0];
            if (t->total() != bottoms[0]->total())
                return fail("out of memory");
        }
        return 0;
    }
};
} // namespace

TNN_DEFINE_LAYER_CAPS(Split, Split, kLayerTakesInt8)

} // namespace tnn
