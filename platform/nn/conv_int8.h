// A quantized convolution on exact int8 dot products (int8_dot.h), one product per group.
//
// The padded int8 image is repacked once per inference so that every output position reads
// its inputs as one contiguous run per kernel row: the depth of a kernel row (input channel,
// kernel column) is cut into lanes of four, and lane plane q holds, for every input row and
// every output column x, the four bytes that output column reads. The kernel columns and the
// horizontal stride are thereby resolved in the repacking; the vertical stride is resolved by
// storing the input rows grouped by their phase (row modulo the stride), after which the rows
// an output row reads under kernel row ky are one window, the same distance away for every
// output row. One step of the product is then one (kernel row, lane plane) pair over all
// output positions in order, with no columns computed and dropped.
#ifndef TOVIK_NN_CONV_INT8_H
#define TOVIK_NN_CONV_INT8_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/nn/int8_dot.h"

namespace tnn {

class Int8Conv {
public:
    // Whether a kernel of this size over ig input channels keeps its sums within int32.
    static bool fits(int ig, int kernel_w, int kernel_h);

    // weight: [num_output][ig][kernel_h][kernel_w], integer values in [-127, 127] (or -128);
    // ig input channels per group.
    void prepare(const float *weight, int num_output, int group, int ig, int kernel_w,
                 int kernel_h, int stride_w, int stride_h, int dilation_w, int dilation_h);
    void clear();
    bool ready() const { return steps_ > 0; }

    // Bytes of the repacked image for a padded input Hp high and an output outw wide.
    uint64_t packed_bytes(int Hp, int outw) const;
    // Repacks the padded image (group x ig planes of Wp x Hp int8) for an output outw wide.
    void pack(const int8_t *padded, int Wp, int Hp, int outw);
    // The int32 sums of group g's output channels for output positions [n0, n0 + n)
    // (position y * outw + x): its channel j's at c[j * ldc + k] for position n0 + k.
    void sums(int g, size_t n0, int n, int32_t *c, size_t ldc) const;
    // The same sums finished as `o` says (c is scratch for kernels that need it).
    void finished(int g, size_t n0, int n, int32_t *c, size_t ldc, const int8dot::RowOutput &o) const;

    int num_output() const { return num_output_; }
    // Bytes of the repacked image kept for the next inference.
    size_t work_bytes() const { return packed_.capacity() + zeros_.capacity(); }

private:
    int8dot::Problem problem(int g, size_t n0, int n, int32_t *c, size_t ldc) const;

    int num_output_ = 0, group_ = 1, ig_ = 0;
    int kernel_w_ = 0, kernel_h_ = 0;
    int stride_w_ = 1, stride_h_ = 1, dilation_w_ = 1, dilation_h_ = 1;
    int lanes_ = 0;  // ig x kernel_w
    int planes_ = 0; // lanes in groups of four
    int steps_ = 0;  // kernel_h x planes_
    std::vector<int8_t> a_;        // [num_output][steps][4]
    std::vector<uint8_t> packed_;  // [group][planes][rows][outw][4], biased bytes
    std::vector<ptrdiff_t> off_;   // per step, its window's byte offset in packed_
    std::vector<int8_t> zeros_;
};

// The int8 image a quantized convolution reads: c planes of (w + l + r) x (h + t + b), the
// input framed by pad value pv.
void pad_int8(const int8_t *in, int w, int h, int c, int l, int r, int t, int b, int8_t pv,
              int8_t *dst);

} // namespace tnn

#endif
