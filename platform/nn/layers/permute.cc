// Permute: transposes a blob's axes by one of ncnn's named orders.
#include "platform/nn/layers/blob_shape.h"
#include "platform/nn/layer.h"

#include <cstring>

namespace tnn {
namespace {

// numpy transpose axes per order type, on the (c,h,w) and (c,d,h,w) views.
const int k3d[6][3] = {{0, 1, 2}, {0, 2, 1}, {1, 0, 2}, {1, 2, 0}, {2, 0, 1}, {2, 1, 0}};
const int k4d[24][4] = {
    {0, 1, 2, 3}, {0, 1, 3, 2}, {0, 2, 1, 3}, {0, 2, 3, 1}, {0, 3, 1, 2}, {0, 3, 2, 1},
    {1, 0, 2, 3}, {1, 0, 3, 2}, {1, 2, 0, 3}, {1, 2, 3, 0}, {1, 3, 0, 2}, {1, 3, 2, 0},
    {2, 0, 1, 3}, {2, 0, 3, 1}, {2, 1, 0, 3}, {2, 1, 3, 0}, {2, 3, 0, 1}, {2, 3, 1, 0},
    {3, 0, 1, 2}, {3, 0, 2, 1}, {3, 1, 0, 2}, {3, 1, 2, 0}, {3, 2, 0, 1}, {3, 2, 1, 0}};
const int k2d[2][2] = {{0, 1}, {1, 0}};
const int k1d[1] = {0};

class Permute : public Layer {
public:
    int load_param(const ParamDict &pd) override
    {
        order_ = pd.get(0, 0);
        if (order_ < 0 || order_ > 23)
            return fail("unknown order_type " + std::to_string(order_));
        return 0;
    }

    int forward(const std::vector<const Mat *> &bottoms, std::vector<Mat *> &tops) override
    {
        std::string why;
        if (bottoms.empty() || !readable_fp32(bottoms[0], why))
            return fail(why.empty() ? "needs one input" : why);
        const Mat &a = *bottoms[0];
        const NpShape s = np_shape(a);
        const int *axes = k1d;
        if (s.rank == 2) {
            if (order_ > 1)
                return fail("order_type " + std::to_string(order_) + " needs a 3-D or 4-D input");
            axes = k2d[order_];
        } else if (s.rank == 3) {
            if (order_ > 5)
                return fail("order_type " + std::to_string(order_) + " needs a 4-D input");
            axes = k3d[order_];
        } else if (s.rank == 4) {
            axes = k4d[order_];
        }
        NpShape o = s;
        for (int i = 0; i < s.rank; i++)
            o.n[i] = s.n[axes[i]];
        Mat &out = *tops[0];
        const float *src = a.data();
        path_ = kPathMove;
        if (channels_ > 0) {
            // The input is held channels innermost: [total / channels][channels].
            const size_t total = s.total();
            bool rotates = s.rank >= 2 && s.n[0] == channels_;
            for (int i = 0; i < s.rank && rotates; i++)
                rotates = axes[i] == (i + 1) % s.rank;
            if (rotates) {
                // Which is this permutation's output already.
                path_ = kPathAsIs;
                if (!create_np(out, o))
                    return fail("out of memory");
                if (&out != &a)
                    std::memcpy(out.data(), src, total * sizeof(float));
                return 0;
            }
            // Any other shape takes the planes back first.
            path_ = kPathPlanesFirst;
            if (total % channels_ != 0)
                return fail("input of " + std::to_string(total) + " values is not " +
                            std::to_string(channels_) + " channels");
            if (!planes_.create((int)total))
                return fail("out of memory");
            NpShape held;
            held.rank = 2;
            held.n[0] = (int)(total / channels_);
            held.n[1] = channels_;
            transpose_np(src, held, k2d[1], planes_.data());
            src = planes_.data();
        }
        if (&out == &a && src == a.data()) {
            // Working in place (the storage a fused convolution wrote, which a later load
            // without fusion still shares): the values move out of the way first.
            if (!planes_.create((int)s.total()))
                return fail("out of memory");
            std::memcpy(planes_.data(), src, s.total() * sizeof(float));
            src = planes_.data();
        }
        if (!create_np(out, o))
            return fail("out of memory");
        transpose_np(src, s, axes, out.data());
        return 0;
    }

    // Fusion is decided anew after every weight load, and the convolution forgets it there.
    int load_model(ModelBin &) override
    {
        channels_ = 0;
        return 0;
    }

    bool read_channels_last(int channels) override
    {
        // Only the orders that move the outermost axis innermost gain: for a 2-D, 3-D and
        // 4-D input respectively.
        if (order_ != 1 && order_ != 3 && order_ != 9)
            return false;
        channels_ = channels;
        return true;
    }

    std::vector<const char *> paths() const override
    {
        return {kPathMove, kPathAsIs, kPathPlanesFirst};
    }
    const char *path() const override { return path_; }

private:
    static constexpr const char *kPathMove = "move";               // a transposition
    static constexpr const char *kPathAsIs = "channels_last";      // the input is the output
    static constexpr const char *kPathPlanesFirst = "from_channels_last"; // planes back, then move

    const char *path_ = "";
    int order_ = 0;
    int channels_ = 0; // > 0: the input comes channels innermost, this many channels
    Mat planes_;
};

} // namespace

TNN_DEFINE_LAYER(Permute, Permute)

} // namespace tnn
