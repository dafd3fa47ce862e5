// Marks a graph input: the caller feeds its top blob, so running it means nobody did.
#include "platform/nn/layer.h"

namespace tnn {

namespace {
class Input : public Layer {
public:
    int forward(const std::vector<const Mat *> &, std::vector<Mat *> &) override
    {
        return fail("the input blob was not fed");
    }
};
} // namespace

TNN_DEFINE_LAYER_CAPS(Input, Input, kLayerIsInput)

} // namespace tnn
