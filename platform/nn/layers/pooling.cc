// Pooling: max or average pooling of each channel of a [w, h, c] blob (a 2-D blob is one
// channel): global, adaptive, or windowed with four padding modes.
#include "platform/nn/layer.h"
#include "platform/nn/pool_engine.h"

namespace tnn {

namespace {

class Pooling : public Layer {
public:
    int load_param(const ParamDict &pd) override
    {
        e_.pooling_type = pd.get(0, 0);
        e_.kernel_w = pd.get(1, 0);
        e_.kernel_h = pd.get(11, e_.kernel_w);
        e_.stride_w = pd.get(2, 1);
        e_.stride_h = pd.get(12, e_.stride_w);
        e_.pad_left = pd.get(3, 0);
        e_.pad_right = pd.get(14, e_.pad_left);
        e_.pad_top = pd.get(13, e_.pad_left);
        e_.pad_bottom = pd.get(15, e_.pad_top);
        global_ = pd.get(4, 0);
        e_.pad_mode = pd.get(5, 0);
        e_.avgpool_count_include_pad = pd.get(6, 0);
        adaptive_ = pd.get(7, 0);
        out_w_ = pd.get(8, 0);
        out_h_ = pd.get(18, out_w_);
        if (e_.pooling_type != PoolEngine::kMax && e_.pooling_type != PoolEngine::kAvg)
            return fail("Pooling: pooling_type " + std::to_string(e_.pooling_type) +
                        " is neither max (0) nor avg (1)");
        if (global_)
            return 0;
        if (adaptive_) {
            if ((out_w_ <= 0 && out_w_ != kKeep) || (out_h_ <= 0 && out_h_ != kKeep))
                return fail("Pooling: adaptive output size must be positive or -233");
            return 0;
        }
        std::string why = e_.check_params();
        if (!why.empty())
            return fail("Pooling: " + why);
        return 0;
    }

    int forward(const std::vector<const Mat *> &bottoms, std::vector<Mat *> &tops) override
    {
        if (bottoms.size() != 1 || tops.size() != 1 || bottoms[0]->empty())
            return fail("Pooling: needs one non-empty input");
        const Mat &in = *bottoms[0];
        Mat &out = *tops[0];
        if (in.elemsize != 4)
            return fail("Pooling: an int8 blob can only feed a quantized convolution");
        if (in.dims < 2 || in.dims > 3)
            return fail("Pooling: input must be 2-D or 3-D");
        const int w = in.w, h = in.h, c = in.dims == 3 ? in.c : 1;

        if (global_) {
            if (!charge({w, h, c}))
                return -1;
            if (!out.create(c))
                return fail("Pooling: out of memory");
            e_.run_global(in.data(), w, h, c, out.data());
            return 0;
        }
        if (adaptive_) {
            const int ow = out_w_ == kKeep ? w : out_w_;
            const int oh = out_h_ == kKeep ? h : out_h_;
            // Per output row, its input rows along the whole row, then each cell's columns.
            if (!charge({oh, c,
                         PoolEngine::adaptive_window(h, oh) * w +
                             (int64_t)ow * PoolEngine::adaptive_window(w, ow)}))
                return -1;
            if (!out.create(ow, oh, c))
                return fail("Pooling: out of memory");
            e_.run_adaptive(in.data(), w, h, c, ow, oh, out.data());
            return 0;
        }
        int outw, outh;
        std::string why;
        if (!e_.output_size(w, h, &outw, &outh, &why))
            return fail("Pooling: " + why);
        // Per output row, the window's input rows are reduced along the whole row before each
        // window's columns (the cell-by-cell loop does no more): with a stride wider than the
        // kernel most of that row lies between the windows.
        if (!charge({outh, c, e_.kernel_h, (int64_t)w + (int64_t)outw * e_.kernel_w}))
            return -1;
        if (!out.create(outw, outh, c))
            return fail("Pooling: out of memory");
        e_.run_windowed(in.data(), w, h, c, out.data());
        return 0;
    }

    std::vector<const char *> paths() const override { return PoolEngine::paths(); }
    const char *path() const override { return e_.path(); }

private:
    static constexpr int kKeep = -233;
    PoolEngine e_;
    int global_ = 0, adaptive_ = 0, out_w_ = 0, out_h_ = 0;
};

} // namespace

TNN_DEFINE_LAYER(Pooling, Pooling)

} // namespace tnn
