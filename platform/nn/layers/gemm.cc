// Gemm: Y = alpha * (A*B + beta*C), with A, B and C taken from inputs or stored constants.
#include <Eigen/Core>

#include "platform/nn/layers/blob_shape.h"
#include "platform/nn/layer.h"
#include "platform/nn/packed_gemm.h"

namespace tnn {
namespace {

using RowMat = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
using CMap = Eigen::Map<const RowMat>;
using MMap = Eigen::Map<RowMat>;

// How C spreads over the M x N result.
enum CKind { kNoC = -1, kScalar = 0, kPerRow = 1, kPerRowCol = 2, kFull = 3, kPerCol = 4 };

// A borrowed row-major matrix view: a data pointer into a blob or stored constant, plus the rows
// and columns it is read as before any transpose.
struct Operand {
    const float *p = nullptr;
    int rows = 0, cols = 0;
};

// The matrix an operand blob stands for: 2-D as is, 1-D as one row, a [w,1,c] blob as c rows.
bool as_matrix(const Mat &m, Operand &op)
{
    // The pointer is set before the shape test, so it is written even when false comes back; e.g.
    // a [w=8,h=1,c=4] blob reads as 4 rows of 8.
    op.p = m.data();
    if (m.dims == 1)
        op.rows = 1, op.cols = m.w;
    else if (m.dims == 2)
        op.rows = m.h, op.cols = m.w;
    else if (m.dims == 3 && m.h == 1)
        op.rows = m.c, op.cols = m.w;
    else
        return false;
    return true;
}

class Gemm : public Layer {
public:
    int load_param(const ParamDict &pd) override
    {
        alpha_ = pd.get(0, 1.f);
        beta_ = pd.get(1, 1.f);
        trans_a_ = pd.get(2, 0);
        trans_b_ = pd.get(3, 0);
        const_a_ = pd.get(4, 0);
        const_b_ = pd.get(5, 0);
        const_c_ = pd.get(6, 0);
        M_ = pd.get(7, 0);
        N_ = pd.get(8, 0);
        K_ = pd.get(9, 0);
        c_type_ = pd.get(10, 0);
        n1m_ = pd.get(11, 0);
        out_trans_ = pd.get(14, 0);
        // Param 18 marks a quantized Gemm, which this layer refuses at load time.
        const int q = pd.get(18, 0);
        if (q != 0)
            return fail("quantized Gemm (quantize_term " + std::to_string(q) + ") is not supported");
        // Stored operands have no blob to take a shape from, so their sizes must come from params
        // 7 to 9.
        if (const_a_ && (M_ <= 0 || K_ <= 0))
            return fail("a constant A needs constantM and constantK");
        if (const_b_ && (N_ <= 0 || K_ <= 0))
            return fail("a constant B needs constantN and constantK");
        if (const_c_ && (c_type_ < -1 || c_type_ > 4))
            return fail("unknown constant_broadcast_type_C " + std::to_string(c_type_));
        // Per-row, per-row-col and full C need constantM; full and per-column C need constantN.
        if (const_c_ && c_type_ != kNoC && c_type_ != kScalar && c_type_ != kPerCol && M_ <= 0)
            return fail("a constant C with rows needs constantM");
        if (const_c_ && (c_type_ == kFull || c_type_ == kPerCol) && N_ <= 0)
            return fail("a constant C with columns needs constantN");
        return 0;
    }

    int load_model(ModelBin &mb) override
    {
        // Constants are read from mb in the order A, B, C, each only if flagged; A holds M*K
        // values and B holds N*K.
        if (const_a_ && load_const(mb, (long long)M_ * K_, a_, "A"))
            return -1;
        if (const_b_ && load_const(mb, (long long)N_ * K_, b_, "B"))
            return -1;
        if (const_c_ && c_type_ != kNoC) {
            // C's count follows its spread; e.g. M = 4, N = 3 gives 1 for a scalar, 4 per row, 12
            // full and 3 per column.
            const long long n = c_type_ == kScalar ? 1
                                : c_type_ == kPerRow || c_type_ == kPerRowCol ? M_
                                : c_type_ == kFull ? (long long)M_ * N_
                                                   : N_;
            if (load_const(mb, n, c_, "C"))
                return -1;
        }
        return 0;
    }

    int forward(const std::vector<const Mat *> &bottoms, std::vector<Mat *> &tops) override
    {
        std::string why;
        for (const Mat *b : bottoms)
            if (!readable_fp32(b, why))
                return fail(why);
        // Non-constant operands are taken from bottoms in the order A, B, C; e.g. with a constant
        // B, bottoms[0] is A and bottoms[1], if present, is C.
        size_t next = 0;
        Operand A, B;
        if (const_a_) {
            A.p = a_.data();
            // A stored A is laid out K x M when transposed, so it reads back as M x K after the
            // transpose.
            A.rows = trans_a_ ? K_ : M_;
            A.cols = trans_a_ ? M_ : K_;
        } else if (next >= bottoms.size() || !as_matrix(*bottoms[next++], A)) {
            return fail("A is missing or not a matrix");
        }
        if (const_b_) {
            B.p = b_.data();
            B.rows = trans_b_ ? N_ : K_;
            B.cols = trans_b_ ? K_ : N_;
        } else if (next >= bottoms.size() || !as_matrix(*bottoms[next++], B)) {
            return fail("B is missing or not a matrix");
        }
        // M and K come from A after its transpose; e.g. a 3x5 A with trans_a gives M = 5, K = 3.
        const int M = trans_a_ ? A.cols : A.rows, K = trans_a_ ? A.rows : A.cols;
        const int Kb = trans_b_ ? B.cols : B.rows, N = trans_b_ ? B.rows : B.cols;
        if (K != Kb)
            return fail("A is " + std::to_string(M) + "x" + std::to_string(K) + " but B is " +
                        std::to_string(Kb) + "x" + std::to_string(N));

        // C, and how it spreads.
        int ck = kNoC;
        const float *cp = nullptr;
        if (const_c_) {
            if (c_type_ != kNoC) {
                ck = c_type_;
                cp = c_.data();
                if ((ck == kPerRow || ck == kPerRowCol) && M_ != M)
                    return fail("constant C has " + std::to_string(M_) + " rows, result " +
                                std::to_string(M));
                if ((ck == kFull && (M_ != M || N_ != N)) || (ck == kPerCol && N_ != N))
                    return fail("constant C does not fit the result");
            }
        } else if (next < bottoms.size()) {
            const Mat &c = *bottoms[next];
            cp = c.data();
            ck = kScalar; // shapes that match nothing use their first value
            // Later tests win: a 1-D C whose w equals both M and N counts as per column, and w = 1
            // is scalar even when M or N is 1.
            if (c.dims == 1) {
                if (c.w == M)
                    ck = kPerRow;
                if (c.w == N)
                    ck = kPerCol;
                if (c.w == 1)
                    ck = kScalar;
            } else if (c.dims == 2) {
                if (c.w == 1 && c.h == M)
                    ck = kPerRowCol;
                if (c.w == N && c.h == M)
                    ck = kFull;
                if (c.w == N && c.h == 1)
                    ck = kPerCol;
            }
        }

        if ((long long)M * N > kMaxBlobSide)
            return fail("result of " + std::to_string(M) + "x" + std::to_string(N) + " is too large");
        // A refused charge returns -1 here without a message of its own.
        if (!charge({M, N, K}))
            return -1;
        Mat &out = *tops[0];
        const int ow = out_trans_ ? M : N, oh = out_trans_ ? N : M;
        // With n1m_ the result is stored as a [w,1,c] blob, the same form as_matrix reads back as
        // c rows; out_trans_ swaps width and height.
        const bool ok = n1m_ ? out.create(ow, 1, oh) : out.create(ow, oh);
        if (!ok)
            return fail("out of memory");
        // work_ holds the M x N product and is kept between calls; each transpose combination
        // passes transposed views of the mapped operands to gemm::product.
        work_.resize(M, N);
        const bool ta = trans_a_ != 0;
        CMap Am(A.p, A.rows, A.cols), Bm(B.p, B.rows, B.cols);
        if (ta && trans_b_)
            gemm::product(work_, Am.transpose(), Bm.transpose(), false, blocks_);
        else if (ta)
            gemm::product(work_, Am.transpose(), Bm, false, blocks_);
        else if (trans_b_)
            gemm::product(work_, Am, Bm.transpose(), false, blocks_);
        else
            gemm::product(work_, Am, Bm, false, blocks_);
        const float bc = beta_;
        // beta scales C before alpha scales the sum, giving alpha * (A*B + beta*C); kNoC matches
        // no case and adds nothing.
        switch (ck) {
        case kScalar:
            work_.array() += bc * cp[0];
            break;
        case kPerRow:
        case kPerRowCol:
            for (int i = 0; i < M; i++)
                work_.row(i).array() += bc * cp[i];
            break;
        case kFull:
            work_.array() += bc * CMap(cp, M, N).array();
            break;
        case kPerCol:
            for (int i = 0; i < M; i++)
                work_.row(i).array() += bc * Eigen::Map<const Eigen::RowVectorXf>(cp, N).array();
            break;
        }
        // With out_trans_ the N x M transposed result is written, matching the swapped width and
        // height chosen at creation.
        if (out_trans_)
            MMap(out.data(), N, M) = alpha_ * work_.transpose();
        else
            MMap(out.data(), M, N) = alpha_ * work_;
        return 0;
    }

private:
    int load_const(ModelBin &mb, long long n, Mat &m, const char *what)
    {
        // Counts above the int range are refused before the narrowing cast, e.g. a 65536 x 65536
        // full C; int8-stored constants fail below.
        if (n > 0x7fffffff || mb.load((int)n, 0, m))
            return fail(std::string("cannot read constant ") + what);
        if (m.elemsize != 4)
            return fail(std::string("constant ") + what + " is stored as int8 without quantize_term");
        return 0;
    }

    float alpha_ = 1.f, beta_ = 1.f;
    int trans_a_ = 0, trans_b_ = 0, const_a_ = 0, const_b_ = 0, const_c_ = 0;
    int M_ = 0, N_ = 0, K_ = 0, c_type_ = 0, n1m_ = 0, out_trans_ = 0;
    Mat a_, b_, c_;
    RowMat work_;
    gemm::Workspace blocks_;
};

} // namespace

TNN_DEFINE_LAYER(Gemm, Gemm)

} // namespace tnn
