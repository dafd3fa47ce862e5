// Exact int8 products with int32 sums, the kernel under the quantized convolutions and the
// quantized InnerProduct. Both operands come in groups of four int8 values along the depth:
// a left-hand row holds one group per step, and the right-hand side holds, per step, a run of
// columns of four bytes each. The right-hand bytes are the int8 values biased by 128 (an
// unsigned byte per value), the form that the unsigned-by-signed dot-product instructions take;
// the kernel removes the bias again, so the sums are the plain int8 products.
#ifndef TOVIK_NN_INT8_DOT_H
#define TOVIK_NN_INT8_DOT_H

#include <cstddef>
#include <cstdint>

namespace tnn {
namespace int8dot {

// Largest number of steps (groups of four) whose sums cannot leave int32 with the biased
// right-hand side: 4 x 255 x 128 per step.
constexpr int kMaxSteps = (int)(INT32_MAX / (4 * 255 * 128));

// One product of a [rows x steps] left-hand side by a right-hand side of `cols` columns:
// c[r * ldc + j] = sum over steps s and t < 4 of
//     a[(r * steps + s) * 4 + t] * (b[off[s] + 4 * j + t] - 128).
// off[s] is the byte offset of step s's first column in b, so the steps can be planes of
// their own or windows of one plane.
struct Problem {
    const int8_t *a = nullptr;
    int rows = 0;
    int steps = 0;
    const uint8_t *b = nullptr;
    const ptrdiff_t *off = nullptr;
    int cols = 0;
    int32_t *c = nullptr;
    size_t ldc = 0;
};

// What becomes of the sums of a product's rows: the sum of row r, column j becomes
// v = sum x scale[r] + bias[r] (scale[j] and bias[j] when per_column), then max(v, 0) when
// relu, stored at out_f[r * ldo + j], or as the int8 of v x out_scale (quantize_to_float) at
// out_i8[r * ldo + j].
struct RowOutput {
    const float *scale = nullptr;
    const float *bias = nullptr;
    bool per_column = false;
    bool relu = false;
    float *out_f = nullptr;
    int8_t *out_i8 = nullptr;
    float out_scale = 1.f;
    size_t ldo = 0;
};

// The fastest kernel this build has.
void multiply(const Problem &p);
// The product finished as `o` says. The dot-product kernel finishes the sums in registers and
// leaves p.c alone; the portable loops go through p.c.
void multiply_finished(const Problem &p, const RowOutput &o);
// The plain loops that finish sums in p.c as `o` says.
void finish_rows(const Problem &p, const RowOutput &o);
// Plain C++ for any target; what multiply() runs where no dot-product instructions exist.
void multiply_portable(const Problem &p);
// Whether multiply() runs on dot-product instructions rather than the portable loops.
bool has_dot_instructions();

// Whether quantized layers loaded from now on run on this kernel. By default only where it
// has dot-product instructions: the portable loops widen every byte and multiply in 32 bits,
// and measured 3 x slower than the float GEMM paths on AVX2 (speech-cnn-int8). Tests switch
// it to reach both paths on any machine.
bool enabled();
void set_enabled(bool on);

// Bias of the right-hand side's bytes.
inline uint8_t biased(int8_t v) { return (uint8_t)(v ^ 0x80); }

} // namespace int8dot
} // namespace tnn

#endif
