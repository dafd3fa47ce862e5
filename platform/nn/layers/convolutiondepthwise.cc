// ConvolutionDepthWise: a grouped 2-D convolution (group = channels for the depthwise case),
// fp32 or int8 with one weight scale per group or one for all.
#include "platform/nn/conv_engine.h"
#include "platform/nn/layer.h"

namespace tnn {

namespace {

class ConvolutionDepthWise : public Layer {
public:
    int load_param(const ParamDict &pd) override
    {
        const int int8_scale_term = e_.read_params(pd);
        e_.group = pd.get(7, 1);
        e_.weight_scale_count = int8_scale_term % 100 == 1 ? e_.group : 1;
        // Other values read no scales at all, which leaves the layer without a scale.
        if (e_.int8 && int8_scale_term != 1 && int8_scale_term != 2 && int8_scale_term != 101 &&
            int8_scale_term != 102)
            return fail("ConvolutionDepthWise: int8_scale_term " +
                        std::to_string(int8_scale_term) + " is not 1, 2, 101 or 102");
        return check(e_.finish_params(pd));
    }

    int load_model(ModelBin &mb) override
    {
        std::string why;
        if (e_.load(mb, &why) != 0)
            return fail("ConvolutionDepthWise: " + why);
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

    int forward(const std::vector<const Mat *> &bottoms, std::vector<Mat *> &tops) override
    {
        if (bottoms.size() != 1 || tops.size() != 1 || bottoms[0]->empty())
            return fail("ConvolutionDepthWise: needs one non-empty input");
        return check(e_.forward_planes(*bottoms[0], *tops[0], *this));
    }

    std::vector<const char *> paths() const override { return ConvEngine::paths(); }
    const char *path() const override { return e_.path(); }
    size_t work_bytes() const override { return e_.work_bytes(); }

private:
    int check(const std::string &why)
    {
        return why.empty() ? 0 : fail("ConvolutionDepthWise: " + why);
    }

    ConvEngine e_;
};

} // namespace

TNN_DEFINE_LAYER_CAPS(ConvolutionDepthWise, ConvolutionDepthWise, kLayerTakesInt8)

} // namespace tnn
