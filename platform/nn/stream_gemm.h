// The product of a weight matrix of many rows with a few columns, as a classifier computes it:
// a strided convolution onto a thousand classes over a couple of dozen output positions, or an
// InnerProduct over a couple of dozen rows. Such a product is bound by streaming the weights,
// so each pass holds the sums of one vector of rows (or two) for a tile of columns in
// registers and reads the weights from a layout packed at load in which one depth step of a
// block of rows is one vector; each column's value is broadcast against it. Every weight
// comes from memory once per tile (a pair of blocks, run over half tiles, reads its weights
// again from cache).
//
// Every sum starts from the bias and adds its depth terms in order, one multiply-add each.
#ifndef TOVIK_NN_STREAM_GEMM_H
#define TOVIK_NN_STREAM_GEMM_H

#include <cstddef>
#include <vector>

#include "platform/nn/vec.h"

namespace tnn {

// The kernel behind StreamGemm, on a left operand A (rows x depth) packed by the caller: blocks
// of `lanes` rows, each [depth][lanes] (the last block padded to whole lanes), block after
// block. For the n columns of x (value k of column p at x[k * ldx + p]):
// y[r * row_stride + p * col_stride] = bias[r] + sum over k of A[r][k] x[k][p], for every
// row r; bias may be null (zeros). lanes: 4, 8 or 16.
void stream_multiply(const float *packed, int rows, int depth, int lanes, const float *x,
                     size_t ldx, int n, const float *bias, float *y, size_t row_stride,
                     size_t col_stride);

class StreamGemm {
public:
    // Rows per vector, and columns per tile, of the blockings the kernel is built for: a tile
    // holds one register per column and block of rows, and the widest vectors come with 32
    // registers. With them, a full tile is run as kSharedBlocks blocks of rows over narrower
    // tiles, so that each column's value is broadcast once for both blocks: a broadcast folded
    // into every multiply-add costs more than the multiply-adds (measured 3-9 %).
    static constexpr int kSharedBlocks = 2;
    static constexpr int tile_for(int lanes, int blocks = 1)
    {
        return (lanes == 16 ? 24 : 12) / blocks;
    }
    static constexpr int kNativeLanes = kVecLanes;

    // w: rows x depth, row-major. lanes: 4, 8 or 16 (the narrower blockings are what other
    // processors run; tests reach them here).
    void prepare(const float *w, int rows, int depth, int lanes = kNativeLanes);
    void clear() { w_.clear(); }
    bool ready() const { return !w_.empty(); }
    int rows() const { return rows_; }
    int depth() const { return depth_; }

    // stream_multiply with W.
    void run(const float *x, size_t ldx, int n, const float *bias, float *y, size_t row_stride,
             size_t col_stride) const
    {
        stream_multiply(w_.data(), rows_, depth_, lanes_, x, ldx, n, bias, y, row_stride, col_stride);
    }

private:
    int rows_ = 0, depth_ = 0, lanes_ = kNativeLanes;
    // Per block of `lanes_` rows (the last one padded with zero rows): [depth][lanes_].
    std::vector<float> w_;
};

} // namespace tnn

#endif
