/*
 * Holds a constant blob read from the model and hands it out as the only output on every forward.
 * load_param decides the rank and checks the sizes, load_model reads the values into data_, and
 * forward gives that stored blob to the single top.
 */
#include <algorithm>

#include "platform/nn/layer.h"

namespace tnn {

namespace {
class MemoryData : public Layer {
public:
    int load_param(const ParamDict &pd) override
    {
        w_ = pd.get(0, 0);
        h_ = pd.get(1, 0);
        d_ = pd.get(11, 0);
        c_ = pd.get(2, 0);
        load_type_ = pd.get(21, 1);
        if (w_ < 0 || h_ < 0 || d_ < 0 || c_ < 0)
            return fail("negative size");
        if (load_type_ != 0 && load_type_ != 1)
            return fail("bad load type " + std::to_string(load_type_));
        // The rank is decided by the first non-zero of d, c, h, w; the lower sizes are taken as
        // written, so a zero among them is an empty constant.
        if (d_)
            dims_ = 4;
        else if (c_)
            dims_ = 3;
        else if (h_)
            dims_ = 2;
        else if (w_)
            dims_ = 1;
        else
            dims_ = 0;
        uint64_t n = 0;
        // The count must stay within the int that load_model passes to mb.load; for example w=4,
        // h=0, c=3 makes a 3-D constant of zero values, which is refused below.
        if (!checked_product({w_, dims_ >= 2 ? h_ : 1, dims_ == 4 ? d_ : 1, dims_ >= 3 ? c_ : 1},
                             0x7fffffff, &n))
            return fail("constant too large");
        if (dims_ && n == 0)
            return fail("a size below the rank is zero");
        return 0;
    }
    int load_model(ModelBin &mb) override
    {
        if (dims_ == 0) {
            // No size at all: one element, nothing read.
            if (!data_.create(1))
                return fail("out of memory");
            data_.fill(0.f);
            return 0;
        }
        int h = dims_ >= 2 ? h_ : 1, d = dims_ == 4 ? d_ : 1, c = dims_ >= 3 ? c_ : 1;
        Mat flat;
        // The values come as one flat run of w*h*d*c; load type 0 or 1 is passed through to the
        // model reader.
        if (mb.load((int)((size_t)w_ * h * d * c), load_type_, flat))
            return -1;
        // Only 4-byte elements are copied into the float blob.
        if (flat.elemsize != 4)
            return fail("int8 constant data");
        if (!data_.create_shape(dims_, w_, h, d, c, 4))
            return fail("out of memory");
        std::copy(flat.data(), flat.data() + flat.total(), data_.data());
        return 0;
    }
    int forward(const std::vector<const Mat *> &, std::vector<Mat *> &tops) override
    {
        if (tops.size() != 1)
            return fail("takes one output");
        *tops[0] = data_;
        // A size mismatch after the assignment is reported as out of memory.
        if (tops[0]->total() != data_.total())
            return fail("out of memory");
        return 0;
    }

private:
    int w_ = 0, h_ = 0, d_ = 0, c_ = 0, dims_ = 0, load_type_ = 1;
    Mat data_;
};
} // namespace

TNN_DEFINE_LAYER(MemoryData, MemoryData)

} // namespace tnn
