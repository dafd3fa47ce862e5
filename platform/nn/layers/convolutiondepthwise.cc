// ConvolutionDepthWise: a grouped 2-D convolution (group = channels for the depthwise case),
// fp32 or int8 with one weight scale per group or one for all.
#include "../conv_engine.h"
#include "../layer.h"

namespace tnn {

namespace {

class ConvolutionDepthWise : public Layer {
public:
    int load_param(const ParamDict &pd) override
    {
        e_.num_output = pd.get(0, 0);
        e_.kernel_w = pd.get(1, 0);
        e_.kernel_h = pd.get(11, e_.kernel_w);
        e_.dilation_w = pd.get(2, 1);
        e_.dilation_h = pd.get(12, e_.dilation_w);
        e_.stride_w = pd.get(3, 1);
        e_.stride_h = pd.get(13, e_.stride_w);
        e_.pad_left = pd.get(4, 0);
        e_.pad_right = pd.get(15, e_.pad_left);
        e_.pad_top = pd.get(14, e_.pad_left);
        e_.pad_bottom = pd.get(16, e_.pad_top);
        e_.pad_value = pd.get(18, 0.f);
        e_.bias_term = pd.get(5, 0);
        e_.weight_data_size = pd.get(6, 0);
        const int int8_scale_term = pd.get(8, 0);
        e_.group = pd.get(7, 1);
        e_.int8 = int8_scale_term != 0;
        e_.requantize = int8_scale_term > 100;
        e_.weight_scale_count = int8_scale_term % 100 == 1 ? e_.group : 1;
        // Other values read no scales at all, which leaves the layer without a scale.
        if (e_.int8 && int8_scale_term != 1 && int8_scale_term != 2 && int8_scale_term != 101 &&
            int8_scale_term != 102)
            return fail("ConvolutionDepthWise: int8_scale_term " +
                        std::to_string(int8_scale_term) + " is not 1, 2, 101 or 102");
        if (pd.get(19, 0) != 0)
            return fail("ConvolutionDepthWise: weights from input blobs are not supported");
        std::string why;
        if (!e_.act.load(pd, &why))
            return fail("ConvolutionDepthWise: " + why);
        why = e_.check_params();
        if (!why.empty())
            return fail("ConvolutionDepthWise: " + why);
        return 0;
    }

    int load_model(ModelBin &mb) override
    {
        std::string why;
        if (e_.load(mb, &why) != 0)
            return fail("ConvolutionDepthWise: " + why);
        return 0;
    }

    int forward(const std::vector<const Mat *> &bottoms, std::vector<Mat *> &tops) override
    {
        if (bottoms.size() != 1 || tops.size() != 1 || bottoms[0]->empty())
            return fail("ConvolutionDepthWise: needs one non-empty input");
        const Mat &in = *bottoms[0];
        Mat &out = *tops[0];
        const bool in_int8 = in.elemsize == 1;
        const size_t es = e_.requantize ? 1 : 4;
        std::string why;
        if (in.dims > 3)
            return fail("ConvolutionDepthWise: 4-D input is not supported");
        const int w = in.w, h = in.dims >= 2 ? in.h : 1, c = in.dims == 3 ? in.c : 1;
        int outw, outh;
        if (!e_.output_size(w, h, &outw, &outh, &why))
            return fail("ConvolutionDepthWise: " + why);
        if (!out.create_shape(3, outw, outh, 1, e_.num_output, es))
            return fail("ConvolutionDepthWise: out of memory");
        if (e_.run(in_int8 ? (const void *)in.data_i8() : (const void *)in.data(), in_int8, w, h, c,
                   out.data(), &why) != 0)
            return fail("ConvolutionDepthWise: " + why);
        return 0;
    }

private:
    ConvEngine e_;
};

} // namespace

TNN_DEFINE_LAYER(ConvolutionDepthWise, ConvolutionDepthWise)

} // namespace tnn
