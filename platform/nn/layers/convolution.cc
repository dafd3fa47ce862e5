// Convolution: a dense 2-D convolution over a [w, h, c] blob (2-D and 1-D blobs are one
// channel), fp32 or int8.
#include "platform/nn/conv_engine.h"
#include "platform/nn/layer.h"

namespace tnn {

namespace {

class Convolution : public Layer {
public:
    int load_param(const ParamDict &pd) override
    {
        e_.read_params(pd);
        e_.weight_scale_count = e_.num_output;
        return check(e_.finish_params(pd));
    }

    int load_model(ModelBin &mb) override
    {
        std::string why;
        if (e_.load(mb, &why) != 0)
            return fail("Convolution: " + why);
        return 0;
    }

    bool fuse_scale_shift(const std::vector<float> &scale, const std::vector<float> &shift) override
    {
        return e_.fuse_scale_shift(scale, shift);
    }
    bool fuse_activation(int type, const std::vector<float> &params) override
    {
        return e_.fuse_activation(type, params);
    }
    int write_channels_last(bool commit) override
    {
        return e_.write_channels_last(commit) ? e_.num_output : 0;
    }

    int forward(const std::vector<const Mat *> &bottoms, std::vector<Mat *> &tops) override
    {
        if (bottoms.size() != 1 || tops.size() != 1 || bottoms[0]->empty())
            return fail("Convolution: needs one non-empty input");
        const Mat &in = *bottoms[0];
        Mat &out = *tops[0];
        if (in.dims == 1 && e_.kernel_w == 1 && e_.kernel_h == 1 &&
            in.w == e_.input_channels()) {
            // A 1x1 kernel on a vector as long as its input channels is a fully connected
            // layer over the elements (one pixel whose channels are the elements), as older
            // converters meant it: padding has no place there and the output stays a vector.
            // Any other vector is a row of one channel, like every other kernel takes it.
            const bool in_int8 = in.elemsize == 1;
            if (!charge({e_.num_output, in.w}))
                return -1;
            if (!out.create_shape(1, e_.num_output, 1, 1, 1, e_.requantize ? 1 : 4))
                return fail("Convolution: out of memory");
            std::string why;
            if (e_.run(in_int8 ? (const void *)in.data_i8() : (const void *)in.data(), in_int8, 1,
                       1, in.w, out.data(), &why, false) != 0)
                return fail("Convolution: " + why);
            return 0;
        }
        return check(e_.forward_planes(in, out, *this));
    }

    std::vector<const char *> paths() const override { return ConvEngine::paths(); }
    const char *path() const override { return e_.path(); }
    size_t work_bytes() const override { return e_.work_bytes(); }

private:
    int check(const std::string &why) { return why.empty() ? 0 : fail("Convolution: " + why); }

    ConvEngine e_;
};

} // namespace

TNN_DEFINE_LAYER_CAPS(Convolution, Convolution, kLayerTakesInt8)

} // namespace tnn
