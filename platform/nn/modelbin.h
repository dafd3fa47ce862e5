// Sequential reader of a .bin weight file. Each layer reads its buffers in its fixed order.
#ifndef TOVIK_NN_MODELBIN_H
#define TOVIK_NN_MODELBIN_H

#include "platform/nn/mat.h"

namespace tnn {

class ModelBin {
public:
    virtual ~ModelBin() = default;
    // type 0: tagged buffer (fp32, fp16, int8 or lookup table); the result is a 1-D Mat of n
    // elements, fp32 except int8 data, which stays int8 (elemsize 1).
    // type 1: exactly n raw float32 values.
    // Returns 0, or -1 when the file ends early or the tag/type is invalid.
    virtual int load(int n, int type, Mat &out) = 0;
};

} // namespace tnn

#endif
