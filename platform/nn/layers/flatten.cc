// Flatten: the logical element sequence as a 1-D blob.
#include "platform/nn/layers/blob_shape.h"
#include "platform/nn/layer.h"

namespace tnn {
namespace {

class Flatten : public Layer {
public:
    int forward(const std::vector<const Mat *> &bottoms, std::vector<Mat *> &tops) override
    {
        std::string why;
        // Needs one readable fp32 input; any extra inputs are ignored.
        if (bottoms.empty() || !readable_fp32(bottoms[0], why))
            return fail(why.empty() ? "needs one input" : why);
        const Mat &a = *bottoms[0];
        Mat &out = *tops[0];
        // The output is 1-D with width equal to the input's element count, e.g. a 4x3x2 blob
        // becomes 24 wide, and its values are copied in storage order.
        if (!out.create((int)a.total()))
            return fail("out of memory");
        std::memcpy(out.data(), a.data(), a.total() * sizeof(float));
        return 0;
    }
};

} // namespace

TNN_DEFINE_LAYER(Flatten, Flatten)

} // namespace tnn
