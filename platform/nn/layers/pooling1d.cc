// Pooling1D: max or average pooling along w of every row of a [L, C] blob (rows are
// channels), global, adaptive, or windowed with four padding modes.
#include "platform/nn/layer.h"
#include "platform/nn/pool_engine.h"

namespace tnn {

namespace {

// Drives a PoolEngine as planes one cell high, so each row of the input is pooled as its own
// channel; load_param must run before forward because it pins the vertical kernel, stride and
// padding.
class Pooling1D : public Layer {
public:
    int load_param(const ParamDict &pd) override
    {
        e_.pooling_type = pd.get(0, 0);
        e_.kernel_w = pd.get(1, 0);
        e_.stride_w = pd.get(2, 1);
        e_.pad_left = pd.get(3, 0);
        // Without param 14 the right padding equals the left, so one value pads both ends.
        e_.pad_right = pd.get(14, e_.pad_left);
        global_ = pd.get(4, 0);
        e_.pad_mode = pd.get(5, 0);
        e_.avgpool_count_include_pad = pd.get(6, 0);
        adaptive_ = pd.get(7, 0);
        // Read in every mode but used only by the adaptive path.
        out_w_ = pd.get(8, 0);
        // Each row is a plane one cell high.
        e_.kernel_h = 1;
        e_.stride_h = 1;
        e_.pad_top = e_.pad_bottom = 0;
        if (e_.pooling_type != PoolEngine::kMax && e_.pooling_type != PoolEngine::kAvg)
            return fail("Pooling1D: pooling_type " + std::to_string(e_.pooling_type) +
                        " is neither max (0) nor avg (1)");
        // Global pooling ignores kernel, stride and padding, so their check is skipped; the
        // adaptive branch below skips it for the same reason.
        if (global_)
            return 0;
        if (adaptive_) {
            if (out_w_ <= 0)
                return fail("Pooling1D: adaptive out_w must be positive");
            return 0;
        }
        std::string why = e_.check_params();
        if (!why.empty())
            return fail("Pooling1D: " + why);
        return 0;
    }

    int forward(const std::vector<const Mat *> &bottoms, std::vector<Mat *> &tops) override
    {
        if (bottoms.size() != 1 || tops.size() != 1 || bottoms[0]->empty())
            return fail("Pooling1D: needs one non-empty input");
        const Mat &in = *bottoms[0];
        Mat &out = *tops[0];
        if (in.elemsize != 4)
            return fail("Pooling1D: an int8 blob can only feed a quantized convolution");
        if (in.dims > 2)
            return fail("Pooling1D: input must be 1-D or 2-D");
        // A 1-D input is one row of w values.
        const int w = in.w, rows = in.dims == 2 ? in.h : 1;

        if (global_) {
            // When charge refuses the work, forward returns -1 and adds no message of its own.
            if (!charge({w, rows}))
                return -1;
            if (!out.create(rows))
                return fail("Pooling1D: out of memory");
            // Height 1 and rows as channels: each row reduces to one value, so an 8-wide, 3-row
            // input gives 3 outputs.
            e_.run_global(in.data(), w, 1, rows, out.data());
            return 0;
        }
        if (adaptive_) {
            if (!charge({out_w_, rows, PoolEngine::adaptive_window(w, out_w_)}))
                return -1;
            if (!out.create(out_w_, rows))
                return fail("Pooling1D: out of memory");
            // An output height of 1 makes the output out_w_ wide and one row per input row.
            e_.run_adaptive(in.data(), w, 1, rows, out_w_, 1, out.data());
            return 0;
        }
        int outw, outh;
        std::string why;
        // Only outw is used; the output's rows come from the input's rows.
        if (!e_.output_size(w, 1, &outw, &outh, &why))
            return fail("Pooling1D: " + why);
        if (!charge({outw, rows, e_.kernel_w}))
            return -1;
        if (!out.create(outw, rows))
            return fail("Pooling1D: out of memory");
        e_.run_windowed(in.data(), w, 1, rows, out.data());
        return 0;
    }

    std::vector<const char *> paths() const override { return PoolEngine::paths(); }
    const char *path() const override { return e_.path(); }

private:
    PoolEngine e_;
    int global_ = 0, adaptive_ = 0, out_w_ = 0;
};

} // namespace

TNN_DEFINE_LAYER(Pooling1D, Pooling1D)

} // namespace tnn
