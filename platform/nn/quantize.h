// The int8 conventions shared by the quantized layers: values are rounded half away from zero
// and saturated to [-127, 127] (never -128, so that negation stays in range).
#ifndef TOVIK_NN_QUANTIZE_H
#define TOVIK_NN_QUANTIZE_H

#include <cmath>
#include <cstddef>
#include <cstdint>

namespace tnn {

// sat8(round_half_away(v)) as a float holding the integer. NaN and huge values saturate (NaN
// to -127, as the reference x86 build ends up doing) instead of hitting an undefined cast.
inline float quantize_to_float(float v)
{
    // Half away from zero without a libm call or a branch, so that quantizing loops
    // vectorize: adding the float just below 0.5 and truncating gives round() for every
    // float (ties reach the next integer through the addition's own rounding).
    const float below_half = 0.49999997f;
    float r = std::trunc(v + std::copysign(below_half, v));
    r = r > -127.f ? r : -127.f; // NaN fails the test and saturates too
    return r < 127.f ? r : 127.f;
}

inline int8_t quantize_to_int8(float v) { return (int8_t)quantize_to_float(v); }

// dst[i] = int8 of s[i] x scale.
inline void quantize_into(const float *s, size_t n, float scale, int8_t *dst)
{
    for (size_t i = 0; i < n; i++)
        dst[i] = (int8_t)(int)quantize_to_float(s[i] * scale);
}

// quantize_into, for a v that may be overwritten on the way.
inline void quantize_row(float *v, size_t n, float scale, int8_t *dst)
{
    // Two simple loops vectorize where one fused loop does not.
    for (size_t i = 0; i < n; i++)
        v[i] = quantize_to_float(v[i] * scale);
    for (size_t i = 0; i < n; i++)
        dst[i] = (int8_t)(int)v[i];
}

// The pad value of a quantized convolution is the float parameter converted like a C cast
// to int8 (truncation), clamped so that an odd value cannot make the conversion undefined.
inline float int8_pad_value(float v)
{
    if (!(v > -128.f))
        return v != v ? 0.f : -128.f;
    if (v > 127.f)
        return 127.f;
    return std::trunc(v);
}

// Integer-valued floats multiply and add exactly in fp32 while every partial sum stays below
// 2^24; with |x|, |w| <= 127 that holds for any summation order up to this many terms, which
// lets the int8 layers run on the float GEMM and still get the exact int32 result.
constexpr int kExactInt8Terms = (1 << 24) / (127 * 127); // 1040

} // namespace tnn

#endif
