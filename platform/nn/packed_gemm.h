// Eigen's GEMM building blocks (panel packing and the register-blocked kernel), used directly
// where Eigen's product would redo work on every call: weights are packed once at load, and
// a stride-1 convolution packs its input windows straight from the padded image instead of
// writing an im2col matrix first.
#ifndef TOVIK_NN_PACKED_GEMM_H
#define TOVIK_NN_PACKED_GEMM_H

#include <Eigen/Core>
#include <vector>

namespace tnn {
namespace gemm {

using Index = Eigen::Index;
using Traits = Eigen::internal::gebp_traits<float, float>;
using ResMapper = Eigen::internal::blas_data_mapper<float, Index, Eigen::ColMajor>;
using ConstMapper = Eigen::internal::const_blas_data_mapper<float, Index, Eigen::ColMajor>;
using Kernel =
    Eigen::internal::gebp_kernel<float, float, Index, ResMapper, Traits::mr, Traits::nr, false, false>;
template <class Mapper>
using PackLhs = Eigen::internal::gemm_pack_lhs<float, Index, Mapper, Traits::mr, Traits::LhsProgress,
                                               Traits::LhsPacket4Packing, Eigen::ColMajor>;
using PackRhs = Eigen::internal::gemm_pack_rhs<float, Index, ConstMapper, Traits::nr, Eigen::ColMajor>;
// Packed panels are written with aligned vector stores.
using Buffer = std::vector<float, Eigen::aligned_allocator<float>>;

constexpr Index kMr = Traits::mr;

// Slack past a packed panel: the kernel may prefetch a little beyond what it uses.
constexpr size_t kSlack = 64;

} // namespace gemm
} // namespace tnn

#endif
