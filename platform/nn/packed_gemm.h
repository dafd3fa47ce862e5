// Eigen's GEMM building blocks (panel packing and the register-blocked kernel), used directly
// where Eigen's product would redo work on every call: weights are packed once at load, and
// a stride-1 convolution packs its input windows straight from the padded image instead of
// writing an im2col matrix first.
#ifndef TOVIK_NN_PACKED_GEMM_H
#define TOVIK_NN_PACKED_GEMM_H

#include <Eigen/Core>
#include <algorithm>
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
// The same packers reading row-major sources (a transposed view without a copy).
using ConstRowMapper = Eigen::internal::const_blas_data_mapper<float, Index, Eigen::RowMajor>;
using PackLhsRows = Eigen::internal::gemm_pack_lhs<float, Index, ConstRowMapper, Traits::mr,
                                                   Traits::LhsProgress, Traits::LhsPacket4Packing,
                                                   Eigen::RowMajor>;
using PackRhsRows =
    Eigen::internal::gemm_pack_rhs<float, Index, ConstRowMapper, Traits::nr, Eigen::RowMajor>;
// Packed panels are written with aligned vector stores.
using Buffer = std::vector<float, Eigen::aligned_allocator<float>>;

constexpr Index kMr = Traits::mr;

// Slack past a packed panel: the kernel may prefetch a little beyond what it uses.
constexpr size_t kSlack = 64;

// A weight matrix W (rows x depth, row-major) packed once as the kernel's left-hand side, in
// panels of at most kPanelRows rows by `max_depth` depth: a panel stays in cache while the
// kernel sweeps it against every column of the right-hand side. Sums over more depth than one
// panel holds are added to the result panel by panel.
class PackedRows {
public:
    static constexpr Index kPanelRows = 240;

    void pack(const float *w, Index rows, Index depth, Index max_depth)
    {
        rows_ = rows, depth_ = depth, kc_ = std::min(depth, max_depth);
        panels_.assign((size_t)rows * depth + kSlack, 0.f);
        size_t off = 0;
        for (Index i2 = 0; i2 < rows; i2 += kPanelRows) {
            const Index mc = std::min(kPanelRows, rows - i2);
            for (Index k2 = 0; k2 < depth; k2 += kc_) {
                const Index kc = std::min(kc_, depth - k2);
                PackLhsRows()(panels_.data() + off, ConstRowMapper(w + i2 * depth + k2, depth), kc, mc);
                off += (size_t)mc * kc;
            }
        }
    }
    void clear() { panels_.clear(); }
    bool empty() const { return panels_.empty(); }

    // y (rows x n, column-major with leading dimension ldy) += W X, where X (depth x n) is read
    // through `x` by the right-hand-side packer Packer (PackRhs or PackRhsRows); rhs is the
    // packing workspace.
    template <class Packer, class Mapper>
    void multiply(const Mapper &x, Index n, float *y, Index ldy, Buffer &rhs) const
    {
        rhs.resize((size_t)depth_ * n + kSlack);
        for (Index k2 = 0; k2 < depth_; k2 += kc_)
            Packer()(rhs.data() + (size_t)k2 * n, x.getSubMapper(k2, 0), std::min(kc_, depth_ - k2), n);
        size_t off = 0;
        for (Index i2 = 0; i2 < rows_; i2 += kPanelRows) {
            const Index mc = std::min(kPanelRows, rows_ - i2);
            for (Index k2 = 0; k2 < depth_; k2 += kc_) {
                const Index kc = std::min(kc_, depth_ - k2);
                Kernel()(ResMapper(y + i2, ldy), panels_.data() + off, rhs.data() + (size_t)k2 * n, mc,
                         kc, n, 1.f);
                off += (size_t)mc * kc;
            }
        }
    }

private:
    Index rows_ = 0, depth_ = 0, kc_ = 0;
    Buffer panels_;
};

// Cache blocks for Eigen's blocked product, kept between calls: Eigen's own product puts them
// on the heap whenever they outgrow its stack limit, on every call. Sized exactly as Eigen
// sizes them, so the sums run in the same order and the results do not change.
class Workspace : public Eigen::internal::level3_blocking<float, float> {
public:
    // Blocks for a rows x cols result over depth; a row-major result runs transposed.
    void prepare(Index rows, Index cols, Index depth, bool row_major)
    {
        m_mc = row_major ? cols : rows;
        m_nc = row_major ? rows : cols;
        m_kc = depth;
        Eigen::internal::computeProductBlockingSizes<float, float, 1, Index>(m_kc, m_mc, m_nc, 1);
        grow(a_, (size_t)m_mc * m_kc);
        grow(b_, (size_t)m_kc * m_nc);
        m_blockA = a_.data();
        m_blockB = b_.data();
    }

private:
    static void grow(Buffer &b, size_t n)
    {
        if (b.size() < n)
            b.resize(n);
    }
    Buffer a_, b_;
};

// dst = lhs * rhs, or dst += lhs * rhs when accumulate, with the result Eigen's operator*
// gives. Shapes Eigen runs without blocking (small, or a vector on either side) take its own
// path, which allocates nothing; the blocked product runs on ws.
template <class Dst, class Lhs, class Rhs>
void product(Dst &&dst, const Lhs &lhs, const Rhs &rhs, bool accumulate, Workspace &ws)
{
    using namespace Eigen;
    using DstT = typename internal::remove_all<Dst>::type;
    const Index m = dst.rows(), n = dst.cols(), k = lhs.cols();
    if ((k + m + n < EIGEN_GEMM_TO_COEFFBASED_THRESHOLD && k > 0) || m <= 1 || n <= 1 || k == 0) {
        if (accumulate)
            dst.noalias() += lhs * rhs;
        else
            dst.noalias() = lhs * rhs;
        return;
    }
    if (!accumulate)
        dst.setZero();
    using LhsTraits = internal::blas_traits<Lhs>;
    using RhsTraits = internal::blas_traits<Rhs>;
    using LhsDirect = typename internal::remove_all<typename LhsTraits::DirectLinearAccessType>::type;
    using RhsDirect = typename internal::remove_all<typename RhsTraits::DirectLinearAccessType>::type;
    const auto &a = LhsTraits::extract(lhs);
    const auto &b = RhsTraits::extract(rhs);
    const float alpha = LhsTraits::extractScalarFactor(lhs) * RhsTraits::extractScalarFactor(rhs);
    constexpr bool row_major = (DstT::Flags & RowMajorBit) != 0;
    ws.prepare(m, n, k, row_major);
    internal::general_matrix_matrix_product<
        Index, float, (LhsDirect::Flags & RowMajorBit) ? RowMajor : ColMajor, bool(LhsTraits::NeedToConjugate),
        float, (RhsDirect::Flags & RowMajorBit) ? RowMajor : ColMajor, bool(RhsTraits::NeedToConjugate),
        row_major ? RowMajor : ColMajor, DstT::InnerStrideAtCompileTime>::run(m, n, k, a.data(), a.outerStride(),
                                                                             b.data(), b.outerStride(), dst.data(),
                                                                             dst.innerStride(), dst.outerStride(),
                                                                             alpha, ws);
}

} // namespace gemm
} // namespace tnn

#endif
