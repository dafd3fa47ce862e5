// The processor's float vector for hand-blocked kernels, as a GCC/Clang vector extension type:
// a kernel written with it keeps one register per vector whatever width the compiler prefers
// for the loops it vectorizes itself, and the same source builds for every processor (a
// product added to a sum contracts to a fused multiply-add where there is one).
#ifndef TOVIK_NN_VEC_H
#define TOVIK_NN_VEC_H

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

} // namespace tnn

#endif
