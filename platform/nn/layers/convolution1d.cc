// Convolution1D: a convolution along w of a [L, inch] blob whose rows are the input channels;
// the output rows are the output channels. fp32 only.
#include "platform/nn/conv_engine.h"
#include "platform/nn/layer.h"

namespace tnn {

namespace {

class Convolution1D : public Layer {
public:
    int load_param(const ParamDict &pd) override
    {
        // A row of channels is a plane one cell high, so this is a 2-D convolution whose
        // kernel, stride and padding along h are trivial.
        e_.num_output = pd.get(0, 0);
        e_.kernel_w = pd.get(1, 0);
        e_.dilation_w = pd.get(2, 1);
        e_.stride_w = pd.get(3, 1);
        e_.pad_left = pd.get(4, 0);
        e_.pad_right = pd.get(15, e_.pad_left);
        e_.pad_value = pd.get(18, 0.f);
        e_.bias_term = pd.get(5, 0);
        e_.weight_data_size = pd.get(6, 0);
        e_.kernel_h = e_.dilation_h = e_.stride_h = 1;
        // The SAME sentinels apply when both w pads carry them; h never needs padding.
        const bool same = e_.pad_left == e_.pad_right && (e_.pad_left == -233 || e_.pad_left == -234);
        e_.pad_top = e_.pad_bottom = same ? e_.pad_left : 0;
        if (pd.get(19, 0) != 0)
            return fail("Convolution1D: weights from input blobs are not supported");
        std::string why;
        if (!e_.act.load(pd, &why))
            return fail("Convolution1D: " + why);
        why = e_.check_params();
        if (!why.empty())
            return fail("Convolution1D: " + why);
        return 0;
    }

    int load_model(ModelBin &mb) override
    {
        std::string why;
        if (e_.load(mb, &why) != 0)
            return fail("Convolution1D: " + why);
        return 0;
    }

    int forward(const std::vector<const Mat *> &bottoms, std::vector<Mat *> &tops) override
    {
        if (bottoms.size() != 1 || tops.size() != 1 || bottoms[0]->empty())
            return fail("Convolution1D: needs one non-empty input");
        const Mat &in = *bottoms[0];
        Mat &out = *tops[0];
        if (in.dims > 2)
            return fail("Convolution1D: input must be 1-D or 2-D");
        const int w = in.w, c = in.dims == 2 ? in.h : 1;
        int outw, outh;
        std::string why;
        if (!e_.output_size(w, 1, &outw, &outh, &why))
            return fail("Convolution1D: " + why);
        if (!e_.charge(*this, w, 1, c))
            return -1;
        if (!out.create(outw, e_.num_output))
            return fail("Convolution1D: out of memory");
        if (e_.run(in.data(), in.elemsize == 1, w, 1, c, out.data(), &why) != 0)
            return fail("Convolution1D: " + why);
        return 0;
    }

    std::vector<const char *> paths() const override { return ConvEngine::paths(); }
    const char *path() const override { return e_.path(); }
    size_t work_bytes() const override { return e_.work_bytes(); }

private:
    ConvEngine e_;
};

} // namespace

TNN_DEFINE_LAYER(Convolution1D, Convolution1D)

} // namespace tnn
