// The processor's float vector for hand-blocked kernels, as a GCC/Clang vector extension type:
// a kernel written with it keeps one register per vector whatever width the compiler prefers
// for the loops it vectorizes itself, and the same source builds for every processor (a
// product added to a sum contracts to a fused multiply-add where there is one).
#ifndef TOVIK_NN_VEC_H
#define TOVIK_NN_VEC_H

#include <cstddef>
#include <cstring>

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

// Unaligned loads and stores. Vectors go by reference: passed or returned by value, vectors
// wider than the processor's would change the calling convention between builds.
template <class V>
inline void vec_load(V &v, const float *p)
{
    std::memcpy(&v, p, sizeof v);
}

template <class V>
inline void vec_store(float *p, const V &v)
{
    std::memcpy(p, &v, sizeof v);
}

// An 8 x 8 block: d[j * ds + i] = s[i * ss + j], as the classic three rounds of shuffles on
// rows of eight (pairs of rows interleaved, then pairs of pairs, then halves exchanged).
inline void transpose8x8(const float *s, size_t ss, float *d, size_t ds)
{
    typedef typename VecOf<8>::type V;
    V r[8], t[8], u[8];
    for (int i = 0; i < 8; i++)
        vec_load(r[i], s + i * ss);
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
        const V lo = __builtin_shufflevector(u[j], u[j + 4], 0, 1, 2, 3, 8, 9, 10, 11);
        const V hi = __builtin_shufflevector(u[j], u[j + 4], 4, 5, 6, 7, 12, 13, 14, 15);
        vec_store(d + j * ds, lo);
        vec_store(d + (j + 4) * ds, hi);
    }
}

} // namespace tnn

#endif
