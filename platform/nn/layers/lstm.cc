// LSTM over a sequence of rows, forward, reverse or both, with an optional projection of the
// hidden state. Gate blocks are in the order input, forget, output, cell.
#include <cmath>

#include "platform/nn/layers/blob_shape.h"
#include "platform/nn/layer.h"
#include "platform/nn/layers/recurrent.h"

namespace tnn {
namespace {

using namespace recurrent;

class LSTM : public Layer {
public:
    // Key 0 is num_output P, the width each direction outputs; key 3 is hidden_size H, which
    // defaults to P; key 2 selects forward (0), reverse (1) or both (2).
    int load_param(const ParamDict &pd) override
    {
        P_ = pd.get(0, 0);
        const int wsize = pd.get(1, 0);
        direction_ = pd.get(2, 0);
        H_ = pd.get(3, P_);
        int8_ = pd.get(8, 0) != 0;
        if (direction_ < 0 || direction_ > 2)
            return fail("unknown direction " + std::to_string(direction_));
        D_ = direction_ == 2 ? 2 : 1;
        if (P_ <= 0 || H_ <= 0)
            return fail("num_output and hidden_size must be positive");
        // The input width comes from the weight count: both directions, H=8 and weight_data_size
        // 1024 give I = 1024 / 2 / 8 / 4 = 16; a count that does not divide exactly is refused.
        I_ = wsize / D_ / H_ / 4;
        if (I_ <= 0 || (long long)I_ * D_ * H_ * 4 != wsize)
            return fail("weight_data_size " + std::to_string(wsize) + " is not " +
                        std::to_string(D_) + " x 4 x " + std::to_string(H_) + " x inputs");
        return 0;
    }

    int load_model(ModelBin &mb) override
    {
        std::string why;
        const size_t g = (size_t)D_ * 4 * H_;
        // Read order: input weights, biases, recurrent weights, then the P x H projection only
        // when P differs from H; the int8 scales follow all of them.
        if (!wxc_.load(mb, D_, 4 * H_, I_, int8_, "weight_xc", why) ||
            !load_block(mb, g, bias_, "bias_c", why) ||
            !whc_.load(mb, D_, 4 * H_, P_, int8_, "weight_hc", why) ||
            (P_ != H_ && !load_block(mb, (size_t)D_ * P_ * H_, whr_, "weight_hr", why)))
            return fail(why);
        if (int8_ && (!wxc_.load_scales(mb, D_, "weight_xc_int8_scales", why) ||
                      !whc_.load_scales(mb, D_, "weight_hc_int8_scales", why)))
            return fail(why);
        return 0;
    }

    int forward(const std::vector<const Mat *> &bottoms, std::vector<Mat *> &tops) override
    {
        std::string why;
        int T = 0;
        if (bottoms.empty() || !readable_fp32(bottoms[0], why) || !sequence(*bottoms[0], I_, T, why))
            return fail(why.empty() ? "needs an input" : why);
        // Initial states are used only when both h0 and c0 are given; final states are written
        // only when there are three tops.
        const Mat *h0 = bottoms.size() >= 3 ? bottoms[1] : nullptr;
        const Mat *c0 = bottoms.size() >= 3 ? bottoms[2] : nullptr;
        const bool states_out = tops.size() >= 3;
        why = check_sequence(T, D_, 4 * (int64_t)H_, P_);
        if (!why.empty())
            return fail(why);
        if (!charge({D_, T, 4 * (int64_t)H_, (int64_t)I_ + P_}) ||
            (P_ != H_ && !charge({D_, T, P_, H_})) ||
            !charge({D_, T, recurrent::kStepWork + recurrent::kHiddenUnitWork * H_}))
            return -1;
        Mat &out = *tops[0];
        // T rows of P*D values: with D=2 and P=8 the forward pass fills columns 0-7 and the
        // reverse pass columns 8-15 of each row.
        if (!out.create(P_ * D_, T))
            return fail("out of memory");
        if (states_out && (!final_state_shape(*tops[1], h0, P_, D_) ||
                           !final_state_shape(*tops[2], c0, H_, D_)))
            return fail("out of memory");

        const int H = H_, P = P_, G = 4 * H;
        h_.resize(P);
        c_.resize(H);
        z_.resize(G);
        m_.resize(H);
        for (int d = 0; d < D_; d++) {
            if (!initial_state(h0, P, D_, d, h_.data(), why) ||
                !initial_state(c0, H, D_, d, c_.data(), why))
                return fail(why);
            // Input contributions of every time step at once.
            wxc_.project(d, bottoms[0]->data(), T, bias_.data() + (size_t)d * G, xg_, blocks_);
            // The reverse pass walks t from T-1 down to 0 yet still writes row t, so both halves
            // of a row belong to the same input step.
            const bool reverse = direction_ == 1 || d == 1;
            for (int s = 0; s < T; s++) {
                const int t = reverse ? T - 1 - s : s;
                // Uses the previous step's h_; row t of xg_ already holds the input projection
                // plus bias.
                whc_.matvec(d, h_.data(), z_.data());
                z_ += xg_.row(t).transpose();
                // Whole gate vectors at once, so the activations run vectorized.
                c_ = z_.segment(H, H).array().logistic() * c_ +
                     z_.head(H).array().logistic() * z_.tail(H).array().tanh();
                // The output gate is z_'s third block; c_ is updated on the line above first
                // because m_ needs the new cell.
                m_ = (z_.segment(2 * H, H).array().logistic() * c_.tanh()).matrix();
                // Without projection the hidden state is m itself; otherwise whr maps the H values
                // of m to P.
                if (P == H)
                    h_ = m_;
                else
                    h_.noalias() = CMap(whr_.data() + (size_t)d * P * H, P, H) * m_;
                float *row = out.row(t) + (size_t)d * P;
                for (int p = 0; p < P; p++)
                    row[p] = h_[p];
            }
            // h_ and c_ now hold the state after the last step run, which for the reverse pass is
            // t=0.
            if (states_out) {
                VecMap(tops[1]->data() + (size_t)d * P, P) = h_;
                VecMap(tops[2]->data() + (size_t)d * H, H) = c_.matrix();
            }
        }
        return 0;
    }

private:
    int P_ = 0, H_ = 0, I_ = 0, D_ = 1, direction_ = 0;
    bool int8_ = false;
    GateWeights wxc_, whc_;
    Mat bias_, whr_;
    RowMat xg_;
    gemm::Workspace blocks_;
    Eigen::VectorXf h_, z_, m_;
    Eigen::ArrayXf c_;
};

} // namespace

TNN_DEFINE_LAYER(LSTM, LSTM)

} // namespace tnn
