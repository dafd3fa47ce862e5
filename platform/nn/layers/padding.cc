// Padding: grows w, h and (3-D) c or (4-D) d with a constant, the edge value or a reflection.
#include <algorithm>

#include "platform/nn/layers/blob_shape.h"
#include "platform/nn/layer.h"

namespace tnn {
namespace {

class Padding : public Layer {
public:
    int load_param(const ParamDict &pd) override
    {
        top_ = pd.get(0, 0);
        bottom_ = pd.get(1, 0);
        left_ = pd.get(2, 0);
        right_ = pd.get(3, 0);
        type_ = pd.get(4, 0);
        value_ = pd.get(5, 0.f);
        per_channel_ = pd.get(6, 0);
        front_ = pd.get(7, 0);
        behind_ = pd.get(8, 0);
        if (top_ < 0 || bottom_ < 0 || left_ < 0 || right_ < 0 || front_ < 0 || behind_ < 0)
            return fail("negative padding");
        if (type_ < 0 || type_ > 2)
            return fail("unknown padding type " + std::to_string(type_));
        if (per_channel_ < 0)
            return fail("negative per-channel pad size");
        return 0;
    }

    int load_model(ModelBin &mb) override
    {
        if (per_channel_ > 0 && mb.load(per_channel_, 1, pad_data_))
            return fail("cannot read the per-channel pad values");
        return 0;
    }

    int forward(const std::vector<const Mat *> &bottoms, std::vector<Mat *> &tops) override
    {
        std::string why;
        if (bottoms.empty() || !readable_fp32(bottoms[0], why))
            return fail(why.empty() ? "needs one input" : why);
        const Mat &a = *bottoms[0];
        const NpShape s = np_shape(a);
        // Per numpy axis: amounts before and after. The outer axis grown by front/behind is
        // c for 3-D and d for 4-D; 4-D c is never padded.
        int before[4] = {0, 0, 0, 0}, after[4] = {0, 0, 0, 0};
        const int r = s.rank;
        before[r - 1] = left_, after[r - 1] = right_;
        if (r >= 2)
            before[r - 2] = top_, after[r - 2] = bottom_;
        if (r >= 3)
            before[r - 3] = front_, after[r - 3] = behind_;
        NpShape o = s;
        for (int i = 0; i < r; i++) {
            if (type_ == 2 && (before[i] >= s.n[i] || after[i] >= s.n[i]))
                return fail("reflect padding of " + std::to_string(std::max(before[i], after[i])) +
                            " needs an axis longer than " + std::to_string(s.n[i]));
            const long long n = (long long)s.n[i] + before[i] + after[i];
            if (n > kMaxBlobSide)
                return fail("padded size " + std::to_string(n) + " is too large");
            o.n[i] = (int)n;
        }
        // Per-channel constants are indexed by the output channel.
        const bool per_channel = type_ == 0 && per_channel_ > 0 && r >= 3;
        if (per_channel && o.n[0] > pad_data_.w)
            return fail("per-channel pad values cover " + std::to_string(pad_data_.w) +
                        " channels, output has " + std::to_string(o.n[0]));
        Mat &out = *tops[0];
        if (!create_np(out, o))
            return fail("out of memory");

        // Pad to four axes with leading size-1 axes; source index per output index and axis.
        const int lead = 4 - r;
        std::vector<int> *map = map_;
        size_t st[4];
        for (int i = 0; i < 4; i++) {
            const int k = i - lead;
            const int S = k >= 0 ? s.n[k] : 1, b = k >= 0 ? before[k] : 0;
            const int n = k >= 0 ? o.n[k] : 1;
            st[i] = k >= 0 ? s.stride(k) : 0;
            map[i].resize(n);
            for (int j = 0; j < n; j++)
                map[i][j] = source_index(j - b, S);
        }
        const float *src = a.data();
        float *dst = out.data();
        for (size_t i0 = 0; i0 < map[0].size(); i0++)
            for (size_t i1 = 0; i1 < map[1].size(); i1++) {
                const size_t ch = lead == 0 ? i0 : i1; // only used when r >= 3
                const float fill = per_channel ? pad_data_.data()[ch] : value_;
                for (size_t i2 = 0; i2 < map[2].size(); i2++) {
                    const int y0 = map[0][i0], y1 = map[1][i1], y2 = map[2][i2];
                    if (y0 < 0 || y1 < 0 || y2 < 0) {
                        for (size_t i3 = 0; i3 < map[3].size(); i3++)
                            *dst++ = fill;
                        continue;
                    }
                    const float *row = src + y0 * st[0] + y1 * st[1] + y2 * st[2];
                    for (int x : map[3])
                        *dst++ = x < 0 ? fill : row[x];
                }
            }
        return 0;
    }

private:
    // Source coordinate of padded position p (may be outside [0, S)), or -1 for the constant.
    int source_index(int p, int S) const
    {
        if (p >= 0 && p < S)
            return p;
        if (type_ == 0)
            return -1;
        if (type_ == 1)
            return p < 0 ? 0 : S - 1;
        return p < 0 ? -p : 2 * (S - 1) - p;
    }

    int top_ = 0, bottom_ = 0, left_ = 0, right_ = 0, type_ = 0, per_channel_ = 0;
    int front_ = 0, behind_ = 0;
    float value_ = 0.f;
    Mat pad_data_;
    std::vector<int> map_[4]; // kept so that a repeated shape reuses its storage
};

} // namespace

TNN_DEFINE_LAYER(Padding, Padding)

} // namespace tnn
