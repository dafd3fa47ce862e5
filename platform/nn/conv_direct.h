// 3x3 stride-1 fp32 convolution with few input channels, computed directly. As a GEMM its depth
// (input channels x 9) is too shallow for the kernel to amortise its packing, and Winograd's
// transforms cost what they save; here each vector of input positions loaded feeds a block of
// output channels whose sums stay in registers over every input channel, the weights
// broadcast, so the loop runs at the vector units' pace.
//
// Every output is summed in one fixed order: the bias, then for each input channel in turn
// its nine taps row by row (ky, then kx), one fused multiply-add each.
#ifndef TOVIK_NN_CONV_DIRECT_H
#define TOVIK_NN_CONV_DIRECT_H

#include <vector>

#include "platform/nn/conv_epilogue.h"
#include "platform/nn/vec.h"

namespace tnn {

class Direct3x3 {
public:
    // weight: [outch][inch][3][3]. lanes: positions per vector, 4, 8 or 16 (the narrower
    // ones are what other processors run; tests reach them here).
    void prepare(const float *weight, int outch, int inch, int lanes = kVecLanes);
    void clear() { w_.clear(); }
    bool ready() const { return !w_.empty(); }

    // src: inch padded planes of Wp x Hp (at least 3 x 3). out: outch planes of
    // (Wp - 2) x (Hp - 2), each output bias + the convolution, then the epilogue.
    void run(const float *src, int Wp, int Hp, const float *bias, const ConvEpilogue &ep,
             float *out) const;

private:
    int inch_ = 0, outch_ = 0, lanes_ = kVecLanes;
    // Per block of output channels (16 with the widest vectors, then 8, 4 and 1 for what
    // remains), in order: [inch][9][block] so one tap's weights for the block are adjacent.
    std::vector<float> w_;
};

} // namespace tnn

#endif
