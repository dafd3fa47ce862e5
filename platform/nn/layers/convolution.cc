// Convolution: a dense 2-D convolution over a [w, h, c] blob (2-D and 1-D blobs are one
// channel), fp32 or int8.
#include "../conv_engine.h"
#include "../layer.h"

namespace tnn {

namespace {

class Convolution : public Layer {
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
        e_.int8 = int8_scale_term != 0;
        e_.requantize = int8_scale_term > 100;
        e_.weight_scale_count = e_.num_output;
        if (pd.get(19, 0) != 0)
            return fail("Convolution: weights from input blobs are not supported");
        std::string why;
        if (!e_.act.load(pd, &why))
            return fail("Convolution: " + why);
        why = e_.check_params();
        if (!why.empty())
            return fail("Convolution: " + why);
        return 0;
    }

    int load_model(ModelBin &mb) override
    {
        std::string why;
        if (e_.load(mb, &why) != 0)
            return fail("Convolution: " + why);
        return 0;
    }

    int forward(const std::vector<const Mat *> &bottoms, std::vector<Mat *> &tops) override
    {
        if (bottoms.size() != 1 || tops.size() != 1 || bottoms[0]->empty())
            return fail("Convolution: needs one non-empty input");
        const Mat &in = *bottoms[0];
        Mat &out = *tops[0];
        const bool in_int8 = in.elemsize == 1;
        const size_t es = e_.requantize ? 1 : 4;
        std::string why;
        if (in.dims == 1 && e_.kernel_w == 1 && e_.kernel_h == 1) {
            // A 1x1 kernel on a vector is a fully connected layer over its elements: the
            // vector is one pixel whose channels are the elements.
            if (!out.create_shape(1, e_.num_output, 1, 1, 1, es))
                return fail("Convolution: out of memory");
            if (e_.run(in_int8 ? (const void *)in.data_i8() : (const void *)in.data(), in_int8, 1,
                       1, in.w, out.data(), &why) != 0)
                return fail("Convolution: " + why);
            return 0;
        }
        if (in.dims > 3)
            return fail("Convolution: 4-D input is not supported");
        const int w = in.w, h = in.dims >= 2 ? in.h : 1, c = in.dims == 3 ? in.c : 1;
        int outw, outh;
        if (!e_.output_size(w, h, &outw, &outh, &why))
            return fail("Convolution: " + why);
        if (!out.create_shape(3, outw, outh, 1, e_.num_output, es))
            return fail("Convolution: out of memory");
        if (e_.run(in_int8 ? (const void *)in.data_i8() : (const void *)in.data(), in_int8, w, h, c,
                   out.data(), &why) != 0)
            return fail("Convolution: " + why);
        return 0;
    }

private:
    ConvEngine e_;
};

} // namespace

TNN_DEFINE_LAYER(Convolution, Convolution)

} // namespace tnn
