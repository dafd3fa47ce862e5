// GRU over a sequence of rows, forward, reverse or both. Gate blocks are reset, update, new;
// the new gate applies the reset to the hidden-side term including its bias.
#include <cmath>

#include "platform/nn/layers/blob_shape.h"
#include "platform/nn/layer.h"
#include "platform/nn/layers/recurrent.h"

namespace tnn {
namespace {

using namespace recurrent;

class GRU : public Layer {
public:
    int load_param(const ParamDict &pd) override
    {
        // Param 0 is the hidden size H_, and param 1 is the total input-weight count from which
        // the input width is derived.
        H_ = pd.get(0, 0);
        const int wsize = pd.get(1, 0);
        direction_ = pd.get(2, 0);
        int8_ = pd.get(8, 0) != 0;
        if (direction_ < 0 || direction_ > 2)
            return fail("unknown direction " + std::to_string(direction_));
        D_ = direction_ == 2 ? 2 : 1;
        if (H_ <= 0)
            return fail("num_output must be positive");
        // The input width must divide out exactly; e.g. 15360 weights with both directions and H_
        // = 64 give 15360 / 2 / 64 / 3 = 40 inputs.
        I_ = wsize / D_ / H_ / 3;
        if (I_ <= 0 || (long long)I_ * D_ * H_ * 3 != wsize)
            return fail("weight_data_size " + std::to_string(wsize) + " is not " +
                        std::to_string(D_) + " x 3 x " + std::to_string(H_) + " x inputs");
        return 0;
    }

    int load_model(ModelBin &mb) override
    {
        std::string why;
        // Blocks are read in a fixed order: input weights, then D_ x 4H biases, then hidden
        // weights, with int8 scales only after both weight sets.
        if (!wxc_.load(mb, D_, 3 * H_, I_, int8_, "weight_xc", why) ||
            !load_block(mb, (size_t)D_ * 4 * H_, bias_, "bias_c", why) ||
            !whc_.load(mb, D_, 3 * H_, H_, int8_, "weight_hc", why))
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
        // A second input, if present, supplies the initial hidden state, and a second output
        // receives the final one.
        const Mat *h0 = bottoms.size() >= 2 ? bottoms[1] : nullptr;
        const bool state_out = tops.size() >= 2;
        why = check_sequence(T, D_, 3 * (int64_t)H_, H_);
        if (!why.empty())
            return fail(why);
        if (!charge({D_, T, 3 * (int64_t)H_, (int64_t)I_ + H_}) ||
            !charge({D_, T, recurrent::kStepWork + recurrent::kHiddenUnitWork * H_}))
            return -1;
        Mat &out = *tops[0];
        // Each row t holds one time step with the directions side by side: direction d fills
        // columns d*H to d*H + H - 1.
        if (!out.create(H_ * D_, T))
            return fail("out of memory");
        if (state_out && !final_state_shape(*tops[1], h0, H_, D_))
            return fail("out of memory");

        const int H = H_, G = 3 * H;
        h_.resize(H);
        hg_.resize(G);
        for (int d = 0; d < D_; d++) {
            if (!initial_state(h0, H, D_, d, h_.data(), why))
                return fail(why);
            // Bias rows: reset, update, input-side new, hidden-side new.
            const float *b = bias_.data() + (size_t)d * 4 * H;
            // xg_ receives, for all time steps at once, the input-side pre-activations of the
            // three gates, using the bias rows at b.
            wxc_.project(d, bottoms[0]->data(), T, b, xg_, blocks_);
            // The hidden-side new-gate bias is kept apart because the reset gate multiplies it
            // together with the hidden term.
            const float *bn = b + 3 * H;
            // Reverse passes walk t downward but still write row t, so both directions line up per
            // time step.
            const bool reverse = direction_ == 1 || d == 1;
            for (int s = 0; s < T; s++) {
                const int t = reverse ? T - 1 - s : s;
                // hg_ is the hidden-side term of all three gates, computed from the previous
                // step's state.
                whc_.matvec(d, h_.data(), hg_.data());
                const float *x = xg_.row(t).data();
                // Whole gate vectors at once, so the activations run vectorized.
                r_ = (CArr(x, H) + hg_.head(H).array()).logistic();
                u_ = (CArr(x + H, H) + hg_.segment(H, H).array()).logistic();
                n_ = (CArr(x + 2 * H, H) + r_ * (CArr(bn, H) + hg_.tail(H).array())).tanh();
                // e.g. u = 0.25, n = 0.8, h = 0.4 gives 0.75 * 0.8 + 0.25 * 0.4 = 0.7.
                h_ = ((1.f - u_) * n_ + u_ * h_.array()).matrix();
                float *row = out.row(t) + (size_t)d * H;
                for (int q = 0; q < H; q++)
                    row[q] = h_[q];
            }
            // The final state of direction d lands at offset d*H of the second output.
            if (state_out)
                VecMap(tops[1]->data() + (size_t)d * H, H) = h_;
        }
        return 0;
    }

private:
    int H_ = 0, I_ = 0, D_ = 1, direction_ = 0;
    bool int8_ = false;
    GateWeights wxc_, whc_;
    Mat bias_;
    RowMat xg_;
    gemm::Workspace blocks_;
    Eigen::VectorXf h_, hg_;
    Eigen::ArrayXf r_, u_, n_;
};

} // namespace

TNN_DEFINE_LAYER(GRU, GRU)

} // namespace tnn
