// 3x3 stride-1 convolution by Winograd's minimal filtering F(4x4, 3x3): each 6x6 input tile
// and each 3x3 kernel are carried into a 6x6 transform domain where the convolution becomes 36
// independent products of (output channels x input channels) by (input channels x tiles), run
// on the streaming kernel (a vector of output channels by a couple of dozen tiles in
// registers); 36 multiply-adds then give 16 outputs where the direct sum needs 144. The
// kernels are transformed and packed once at load.
//
// The transforms are separable and run on vectors of tiles side by side, whose values are read
// from the input rows split by column phase (a tile starts every fourth column). Sums are
// rounded differently from the direct convolution (the transforms scale by up to 8 before the
// products are summed); the error stays near 1e-6 of the output's magnitude.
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

    // The image that a convolution reads: inch planes of w x h, padded to Wp x Hp (at least
    // 3 x 3) with left columns and top rows before it and pad_value wherever it does not
    // reach. The padding is applied as the rows are read, without a padded copy.
    struct Image {
        const float *data;
        int w, h, left, top, Wp, Hp;
        float pad_value;
    };
    // out: outch planes of (Wp - 2) x (Hp - 2), each output bias + the convolution, then the
    // epilogue.
    void run(const Image &in, const float *bias, const ConvEpilogue &ep, float *out);
    // Bytes of the buffers run() keeps for the next call.
    size_t work_bytes() const
    {
        return sizeof(float) *
               (phase_.capacity() + v_.capacity() + m_.capacity() + o_.capacity() + rows_.capacity());
    }

private:
    void split_rows(const Image &in, const float *plane, int ty0, int rows);
    void transform_input(const Image &in, int ty0, int rows);
    void transform_output(int o, int ty0, int rows, int outw, int outh, float bias,
                          const ConvEpilogue &ep, float *out);

    int inch_ = 0, outch_ = 0;
    std::vector<StreamGemm> u_;    // per transform position: the kernels, outch x inch
    size_t pitch_ = 0;             // tiles per row of tiles, one unused tile included
    int band_rows_ = 0;            // rows of tiles per band
    size_t band_ = 0;              // tiles per band, whole vectors: the stride of v_, m_, o_
    size_t phase_len_ = 0;         // the stride of phase_
    std::vector<float> phase_;     // [4 j][4 ph][phase_len] one channel's input rows 4 r + j,
                                   // columns 4 u + ph, at tile r * pitch + u
    size_t v_block_ = 0, m_block_ = 0; // the strides of the 36 positions in v_ and m_
    std::vector<float> v_;         // [36][inch][band] transformed input tiles
    std::vector<float> m_;         // [36][outch][band] products
    std::vector<float> o_;         // [4 y][4 x][band] one channel's outputs (y, x) per tile
    std::vector<float> rows_;      // [4][rows + 1][4 pitch] a channel's rows laid end to end
};

} // namespace tnn

#endif
