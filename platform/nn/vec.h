// The processor's float vector for hand-blocked kernels, as a GCC/Clang vector extension type:
// a kernel written with it keeps one register per vector whatever width the compiler prefers
// for the loops it vectorizes itself, and the same source builds for every processor (a
// product added to a sum contracts to a fused multiply-add where there is one).
#ifndef TOVIK_NN_VEC_H
#define TOVIK_NN_VEC_H

#include <cstddef>
#include <cstring>

#if defined(__AVX512F__)
#include <immintrin.h>
#endif

namespace tnn {

#if defined(__AVX512F__)
constexpr int kVecLanes = 16;
#elif defined(__AVX__)
constexpr int kVecLanes = 8;
#else
constexpr int kVecLanes = 4;
#endif

template <int Lanes>
struct VecOf {
    typedef float type __attribute__((vector_size(Lanes * sizeof(float))));
};

// Unaligned loads and stores.
template <int Lanes>
inline typename VecOf<Lanes>::type vec_load(const float *p)
{
    typename VecOf<Lanes>::type v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

template <int Lanes>
inline void vec_store(float *p, typename VecOf<Lanes>::type v)
{
    std::memcpy(p, &v, sizeof v);
}

// Every lane the value at p.
template <int Lanes>
inline typename VecOf<Lanes>::type vec_broadcast(const float *p)
{
#if defined(__AVX512F__)
    // GCC builds the plain form in halves.
    if constexpr (Lanes == 16)
        return _mm512_set1_ps(*p);
#endif
    typename VecOf<Lanes>::type v;
    for (int i = 0; i < Lanes; i++)
        v[i] = *p;
    return v;
}

// The value as it is, held in a register: a broadcast used by several multiply-adds is then
// made once, where the compiler would fold it into each one's memory operand (a load apiece).
template <class V>
inline V in_register(V v)
{
#if defined(__AVX512F__)
    asm("" : "+v"(v));
#endif
    return v;
}

// An 8 x 8 block: d[j * ds + i] = s[i * ss + j], as the classic three rounds of shuffles on
// rows of eight (pairs of rows interleaved, then pairs of pairs, then halves exchanged).
inline void transpose8x8(const float *s, size_t ss, float *d, size_t ds)
{
    typedef typename VecOf<8>::type V;
    V r[8], t[8], u[8];
    for (int i = 0; i < 8; i++)
        r[i] = vec_load<8>(s + i * ss);
    for (int i = 0; i < 8; i += 2) {
        t[i] = __builtin_shufflevector(r[i], r[i + 1], 0, 8, 1, 9, 4, 12, 5, 13);
        t[i + 1] = __builtin_shufflevector(r[i], r[i + 1], 2, 10, 3, 11, 6, 14, 7, 15);
    }
    for (int i = 0; i < 8; i += 4)
        for (int k = 0; k < 2; k++) {
            u[i + 2 * k] = __builtin_shufflevector(t[i + k], t[i + k + 2], 0, 1, 8, 9, 4, 5, 12, 13);
            u[i + 2 * k + 1] = __builtin_shufflevector(t[i + k], t[i + k + 2], 2, 3, 10, 11, 6, 7, 14, 15);
        }
    // u[0..3] hold columns 0, 1, 2, 3 (low halves) and 4, 5, 6, 7 (high halves) of rows 0-3,
    // u[4..7] the same of rows 4-7.
    for (int j = 0; j < 4; j++) {
        vec_store<8>(d + j * ds, __builtin_shufflevector(u[j], u[j + 4], 0, 1, 2, 3, 8, 9, 10, 11));
        vec_store<8>(d + (j + 4) * ds, __builtin_shufflevector(u[j], u[j + 4], 4, 5, 6, 7, 12, 13, 14, 15));
    }
}

} // namespace tnn

#endif
