// MatMul: numpy matmul of two blobs, batch axes broadcast, B optionally transposed.
#include <Eigen/Core>

#include "platform/nn/layers/blob_shape.h"
#include "platform/nn/layer.h"
#include "platform/nn/packed_gemm.h"

namespace tnn {
namespace {

using RowMat = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
using CMap = Eigen::Map<const RowMat>;
using MMap = Eigen::Map<RowMat>;

class MatMul : public Layer {
public:
    // Key 0 set means B holds each matrix as N x K, so it is used transposed.
    int load_param(const ParamDict &pd) override
    {
        trans_b_ = pd.get(0, 0);
        return 0;
    }

    int forward(const std::vector<const Mat *> &bottoms, std::vector<Mat *> &tops) override
    {
        std::string why;
        if (bottoms.size() < 2 || !readable_fp32(bottoms[0], why) || !readable_fp32(bottoms[1], why))
            return fail(why.empty() ? "needs two inputs" : why);
        const Mat &a = *bottoms[0], &b = *bottoms[1];
        const NpShape sa = np_shape(a), sb = np_shape(b);
        // A vector on the left is one row; on the right it is one column whatever transB says.
        const bool a_vec = sa.rank == 1, b_vec = sb.rank == 1;
        const bool tb = trans_b_ && !b_vec;
        // M and K come from A's last two axes; a 1-D A gives M = 1 and K its length.
        const int M = a_vec ? 1 : sa.n[sa.rank - 2], K = sa.n[sa.rank - 1];
        int Kb, N;
        if (b_vec)
            Kb = sb.n[0], N = 1;
        else if (tb)
            N = sb.n[sb.rank - 2], Kb = sb.n[sb.rank - 1];
        else
            Kb = sb.n[sb.rank - 2], N = sb.n[sb.rank - 1];
        if (K != Kb)
            return fail("cannot multiply " + shape_str(a) + " by " + shape_str(b) +
                        (trans_b_ ? " transposed" : ""));
        // Batch axes, aligned at the right as numpy does.
        const int ba = a_vec ? 0 : sa.rank - 2, bb = b_vec ? 0 : sb.rank - 2;
        // Each side has at most two batch axes; nb is the larger count, and the shorter side's
        // missing leading axes count as size 1.
        const int nb = ba > bb ? ba : bb;
        int batch[2] = {1, 1}, sta[2] = {0, 0}, stb[2] = {0, 0};
        for (int i = 0; i < nb; i++) {
            // Example: A (3,1,M,K) and B (5,K,N) give ba=2, bb=1; axis 0 pairs 3 with a missing 1
            // and axis 1 pairs 1 with 5, so the batch is (3,5).
            const int ia = i - (nb - ba), ib = i - (nb - bb);
            const int na = ia >= 0 ? sa.n[ia] : 1, nbb = ib >= 0 ? sb.n[ib] : 1;
            if (na != nbb && na != 1 && nbb != 1)
                return fail("batch sizes of " + shape_str(a) + " and " + shape_str(b) + " clash");
            batch[i] = na > nbb ? na : nbb;
            // sta and stb keep each operand's own size per batch axis, so the loop below can tell
            // which axes repeat.
            sta[i] = na;
            stb[i] = nbb;
        }
        NpShape o;
        for (int i = 0; i < nb; i++)
            o.n[o.rank++] = batch[i];
        // A vector operand contributes no axis to the output, as in numpy.
        if (!a_vec)
            o.n[o.rank++] = M;
        if (!b_vec)
            o.n[o.rank++] = N;
        if (o.rank == 0)
            o.rank = 1, o.n[0] = 1; // vector . vector
        if (!charge({batch[0], batch[1], M, N, K}))
            return -1;
        Mat &out = *tops[0];
        if (!create_np(out, o))
            return fail("out of memory");

        const size_t a_mat = (size_t)M * K, b_mat = (size_t)K * N, y_mat = (size_t)M * N;
        // Matrix index within each operand's own batch (a size-1 batch axis repeats).
        const int n0 = nb == 2 ? batch[0] : 1, n1 = nb >= 1 ? batch[nb - 1] : 1;
        const int a0 = nb == 2 ? sta[0] : 1, a1 = nb >= 1 ? sta[nb - 1] : 1;
        const int b0 = nb == 2 ? stb[0] : 1, b1 = nb >= 1 ? stb[nb - 1] : 1;
        // Output matrices are written consecutively in row-major batch order.
        size_t yi = 0;
        for (int i0 = 0; i0 < n0; i0++)
            for (int i1 = 0; i1 < n1; i1++, yi++) {
                // A size-1 axis pins its index at 0; in the (3,5) example ai = i0 and bi = i1, so
                // each A matrix meets all five B matrices.
                const size_t ai = (size_t)(a0 == 1 ? 0 : i0) * a1 + (a1 == 1 ? 0 : i1);
                const size_t bi = (size_t)(b0 == 1 ? 0 : i0) * b1 + (b1 == 1 ? 0 : i1);
                CMap A(a.data() + ai * a_mat, M, K);
                MMap Y(out.data() + yi * y_mat, M, N);
                // With transB each B matrix is mapped as its stored N x K and passed as a
                // transpose expression.
                if (tb)
                    gemm::product(Y, A, CMap(b.data() + bi * b_mat, N, K).transpose(), false, blocks_);
                else
                    gemm::product(Y, A, CMap(b.data() + bi * b_mat, K, N), false, blocks_);
            }
        return 0;
    }

private:
    int trans_b_ = 0;
    gemm::Workspace blocks_;
};

} // namespace

TNN_DEFINE_LAYER(MatMul, MatMul)

} // namespace tnn
