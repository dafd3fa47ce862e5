// Crop: a sub-block of the input, described by offsets and sizes, numpy-style starts/ends,
// a reference blob, or run-time expressions.
#include "platform/nn/layers/blob_shape.h"
#include "platform/nn/layer.h"
#include "platform/nn/layers/shape_expr.h"

namespace tnn {
namespace {

// Takes the crop region from the first source present: run-time expressions, fixed starts/ends
// lists, a second bottom as reference, or the offset/limit/cut params. Every source fills
// numpy-order off and size, which one fit check validates before a single copy.
class Crop : public Layer {
public:
    int load_param(const ParamDict &pd) override
    {
        // Offsets, limits and cuts in ncnn's w, h, d, c order.
        off_[0] = pd.get(0, 0), off_[1] = pd.get(1, 0), off_[2] = pd.get(13, 0), off_[3] = pd.get(2, 0);
        lim_[0] = pd.get(3, 0), lim_[1] = pd.get(4, 0), lim_[2] = pd.get(14, 0), lim_[3] = pd.get(5, 0);
        cut_[0] = pd.get(6, 0), cut_[1] = pd.get(7, 0), cut_[2] = pd.get(15, 0), cut_[3] = pd.get(8, 0);
        starts_ = pd.get_ints(9);
        ends_ = pd.get_ints(10);
        axes_ = pd.get_ints(11);
        const std::string se = pd.get_string(19, ""), ee = pd.get_string(20, ""),
                          ae = pd.get_string(21, "");
        // Expressions are used only when both the start and end strings are given; the axes
        // expression is optional.
        use_expr_ = !se.empty() && !ee.empty();
        if (use_expr_) {
            std::string why;
            if (!starts_expr_.parse(se, why) || !ends_expr_.parse(ee, why) ||
                (!ae.empty() && !axes_expr_.parse(ae, why)))
                return fail("bad crop expression: " + why);
        }
        return 0;
    }

    int forward(const std::vector<const Mat *> &bottoms, std::vector<Mat *> &tops) override
    {
        std::string why;
        if (bottoms.empty() || !readable_fp32(bottoms[0], why))
            return fail(why.empty() ? "needs one input" : why);
        const Mat &a = *bottoms[0];
        const NpShape s = np_shape(a);
        // size starts at the full axis lengths, so an axis that the chosen source leaves alone is
        // kept whole.
        int off[4] = {0, 0, 0, 0}, size[4];
        for (int i = 0; i < s.rank; i++)
            size[i] = s.n[i];

        if (use_expr_) {
            std::vector<int> st, en, ax;
            if (!starts_expr_.eval(bottoms, st, why) || !ends_expr_.eval(bottoms, en, why) ||
                (!axes_expr_.empty() && !axes_expr_.eval(bottoms, ax, why)))
                return fail(why);
            if (numpy_region(s, st, en, ax, off, size))
                return -1;
        } else if (!starts_.empty() && !ends_.empty()) {
            if (numpy_region(s, starts_, ends_, axes_, off, size))
                return -1;
        } else if (bottoms.size() >= 2) {
            if (reference_region(a, *bottoms[1], off, size))
                return -1;
        } else {
            // ncnn's w,h,d,c slots onto the numpy axes of this rank.
            static const int kSlot[5][4] = {{0}, {0}, {1, 0}, {3, 1, 0}, {3, 2, 1, 0}};
            for (int i = 0; i < s.rank; i++) {
                const int k = kSlot[s.rank][i];
                // The size is the axis length minus the offset and the cut, lowered to lim_ unless
                // lim_ is -233; w=10, offset 2, cut 1 and limit 5 give 7, then 5.
                long long sz = (long long)s.n[i] - off_[k] - cut_[k];
                if (lim_[k] != -233 && lim_[k] < sz)
                    sz = lim_[k];
                off[i] = off_[k];
                // A negative size becomes -1, so the fit check below rejects it.
                size[i] = sz < 0 ? -1 : (int)(sz < s.n[i] ? sz : s.n[i]);
            }
        }

        NpShape o = s;
        for (int i = 0; i < s.rank; i++) {
            // One check covers every source: the offset must be non-negative, the size positive,
            // and the block must end inside the axis.
            if (off[i] < 0 || size[i] <= 0 || (long long)off[i] + size[i] > s.n[i])
                return fail("crop of " + std::to_string(size[i]) + " at " + std::to_string(off[i]) +
                            " does not fit " + shape_str(a));
            o.n[i] = size[i];
        }
        Mat &out = *tops[0];
        if (!create_np(out, o))
            return fail("out of memory");
        copy_block(a.data(), s, off, o, out.data());
        return 0;
    }

private:
    // Pairs starts and ends up to the shorter list, with axes 0, 1, ... when no axes are listed. A
    // start of -233 means 0 and an end of -233 means the axis length, and negative values count
    // from the end: S=10, start 2, end -1 gives offset 2, size 7. Callers return -1 on any nonzero
    // result.
    int numpy_region(const NpShape &s, const std::vector<int> &st, const std::vector<int> &en,
                     const std::vector<int> &ax, int *off, int *size)
    {
        const size_t n = st.size() < en.size() ? st.size() : en.size();
        if (!ax.empty() && ax.size() < n)
            return fail("crop lists fewer axes than starts");
        for (size_t i = 0; i < n; i++) {
            const int axis = normalize_axis(ax.empty() ? (int)i : ax[i], s.rank);
            if (axis < 0)
                return fail("crop axis " + std::to_string(ax.empty() ? (int)i : ax[i]) +
                            " is outside a " + std::to_string(s.rank) + "-D input");
            const int S = s.n[axis];
            const long long b = st[i] == -233 ? 0 : st[i];
            const long long e = en[i] == -233 ? S : en[i];
            const long long o = b >= 0 ? b : S + b;
            const long long end = e > 0 ? e : S + e; // 0 reads as "to the end"
            const long long sz = (end < S ? end : S) - o;
            // Out-of-range values only need to stay out of range for the check that follows.
            off[axis] = o < 0 || o > S ? -1 : (int)o;
            size[axis] = sz < 0 ? -1 : (int)sz;
        }
        return 0;
    }

    // With off_[0] at -233 the offsets and sizes come from ref's data. Otherwise the offsets are
    // params and the sizes are ref's w, h and d; c is ref's only when ref has a's rank, and
    // otherwise all of a's channels are kept.
    int reference_region(const Mat &a, const Mat &ref, int *off, int *size)
    {
        std::string why;
        if (!readable_fp32(&ref, why))
            return fail("reference " + why);
        const int rank = a.dims;
        int w, h, d, c, wo, ho, dof, co;
        if (off_[0] == -233) {
            // Offsets and sizes travel as int32 in the reference blob's data.
            const size_t need = rank == 4 ? 8 : 3 + (rank < 3 ? rank : 3);
            if (ref.total() < need)
                return fail("reference blob holds " + std::to_string(ref.total()) +
                            " values, crop needs " + std::to_string(need));
            int v[8] = {0};
            // memcpy reinterprets the stored bytes as int32 without converting float values.
            std::memcpy(v, ref.data(), need * sizeof(int));
            if (rank == 4) {
                wo = v[0], ho = v[1], dof = v[2], co = v[3];
                w = v[4], h = v[5], d = v[6], c = v[7];
            } else {
                wo = v[0], ho = v[1], co = v[2], dof = 0;
                w = v[3], h = v[4], c = v[5], d = 1;
            }
        } else {
            wo = off_[0], ho = off_[1], dof = off_[2], co = off_[3];
            w = ref.w, h = ref.h, d = ref.d;
            c = ref.dims == rank ? ref.c : a.c;
        }
        // Moves the w/h/d/c values into numpy order for the shared fit check.
        switch (rank) {
        case 1:
            off[0] = wo, size[0] = w;
            break;
        case 2:
            off[0] = ho, size[0] = h, off[1] = wo, size[1] = w;
            break;
        case 3:
            off[0] = co, size[0] = c, off[1] = ho, size[1] = h, off[2] = wo, size[2] = w;
            break;
        case 4:
            off[0] = co, size[0] = c, off[1] = dof, size[1] = d;
            off[2] = ho, size[2] = h, off[3] = wo, size[3] = w;
            break;
        }
        return 0;
    }

    // Copies the block one innermost row at a time: the last axis has source stride 1, so b[3] is
    // added directly, and dst is filled densely in the order of o.
    static void copy_block(const float *src, const NpShape &s, const int *off, const NpShape &o,
                           float *dst)
    {
        // Pad to four axes with leading size-1 axes.
        const int pad = 4 - s.rank;
        int n[4], b[4];
        size_t st[4];
        for (int i = 0; i < 4; i++) {
            const bool real = i >= pad;
            n[i] = real ? o.n[i - pad] : 1;
            b[i] = real ? off[i - pad] : 0;
            st[i] = real ? s.stride(i - pad) : 0;
        }
        for (int i0 = 0; i0 < n[0]; i0++)
            for (int i1 = 0; i1 < n[1]; i1++)
                for (int i2 = 0; i2 < n[2]; i2++) {
                    const float *p = src + (b[0] + i0) * st[0] + (b[1] + i1) * st[1] +
                                     (b[2] + i2) * st[2] + b[3];
                    std::memcpy(dst, p, (size_t)n[3] * sizeof(float));
                    dst += n[3];
                }
    }

    // A lim_ of -233 means no limit on that slot.
    int off_[4] = {0, 0, 0, 0}, lim_[4] = {0, 0, 0, 0}, cut_[4] = {0, 0, 0, 0};
    std::vector<int> starts_, ends_, axes_;
    bool use_expr_ = false;
    ShapeExpr starts_expr_, ends_expr_, axes_expr_;
};

} // namespace

TNN_DEFINE_LAYER(Crop, Crop)

} // namespace tnn
