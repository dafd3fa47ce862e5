/*
 * Passes input i to output i for each output; surplus inputs are ignored, more outputs than inputs
 * is an error, and a size mismatch counts as out of memory.
 */
#include "platform/nn/layer.h"

namespace tnn {

namespace {
class Noop : public Layer {
public:
    int forward(const std::vector<const Mat *> &bottoms, std::vector<Mat *> &tops) override
    {
        if (tops.size() > bottoms.size())
            return fail("has more outputs than inputs");
        for (size_t i = 0; i < tops.size(); i++) {
            *tops[i] = *bottoms[i];
            if (tops[i]->total() != bottoms[i]->total())
                return fail("out of memory");
        }
        return 0;
    }
};
} // namespace

TNN_DEFINE_LAYER_CAPS(Noop, Noop, kLayerTakesInt8)

} // namespace tnn
