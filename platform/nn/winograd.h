// 3x3 stride-1 convolution by Winograd's minimal filtering F(4x4, 3x3): each 6x6 input tile
// and each 3x3 kernel are carried into a 6x6 transform domain where the convolution becomes 36
// independent products of (output channels x input channels) by (input channels x tiles), run
// on the streaming kernel (a vector of output channels by a couple of dozen tiles in
// registers); 36 multiply-adds then give 16 outputs where the direct sum needs 144. The
// kernels are transformed and packed once at load.
//
// The transforms are separable: a pass down the columns over whole rows, then one across each
// tile's columns. Every pass walks long contiguous runs (rows, or one value of every tile of a
// band), so the compiler vectorizes it. Sums are rounded differently from the direct
// convolution (the transforms scale by up to 8 before the products are summed); the error stays
// near 1e-6 of the output's magnitude.
#ifndef TOVIK_NN_WINOGRAD_H
#define TOVIK_NN_WINOGRAD_H

#include <vector>

#include "platform/nn/conv_epilogue.h"
#include "platform/nn/stream_gemm.h"

namespace tnn {

class Winograd43 {
public:
    // weight: [outch][inch][3][3].
    void prepare(const float *weight, int outch, int inch);
    void clear() { u_.clear(); }
    bool ready() const { return !u_.empty(); }

    // src: inch padded planes of Wp x Hp (at least 3 x 3). out: outch planes of
    // (Wp - 2) x (Hp - 2), each output bias + the convolution, then the epilogue.
    void run(const float *src, int Wp, int Hp, const float *bias, const ConvEpilogue &ep, float *out);

private:
    void transform_input(const float *src, int Wp, int Hp, int ty0, int rows);
    void transform_output(int o, int ty0, int rows, int outw, int outh, float bias,
                          const ConvEpilogue &ep, float *out);

    int inch_ = 0, outch_ = 0;
    std::vector<StreamGemm> u_;    // per transform position: the kernels, outch x inch
    size_t pitch_ = 0;             // tiles per row of tiles, one unused tile included
    int band_rows_ = 0;            // rows of tiles per band
    size_t band_ = 0;              // tiles per band: the stride of v_, m_ and z_
    std::vector<float> t_;         // [6][4 band + 4] a band's rows after the column pass
    std::vector<float> phase_;     // [4][band + 1] one of those rows split by column modulo 4
    std::vector<float> v_;         // [36][inch][band] transformed input tiles
    std::vector<float> m_;         // [36][outch][band] products
    std::vector<float> z_;         // [6][4][band] products of one channel across the tile rows
    std::vector<float> rows_;      // [4][4 band] output rows of one channel
    std::vector<float> zero_;      // a row of zeros below the image
};

} // namespace tnn

#endif
