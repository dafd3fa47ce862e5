/*
 * Converts between the Mat's w/h/d/c sizes and the outermost-first NpShape, and builds checks and
 * layout helpers on that view. np_shape and create_np map the same four ranks in opposite
 * directions. broadcast_shapes and transpose_np both take their element offsets from
 * NpShape::stride, so a layer can chain them on one shape. readable_fp32 and shape_str produce the
 * reasons and shape text that layers put in their failure messages.
 */
#include "platform/nn/layers/blob_shape.h"

#include <cstring>

#include "platform/nn/vec.h"

namespace tnn {

NpShape np_shape(const Mat &m)
{
    NpShape s;
    s.rank = m.dims;
    switch (m.dims) {
    case 1:
        s.n[0] = m.w;
        break;
    case 2:
        s.n[0] = m.h, s.n[1] = m.w;
        break;
    case 3:
        s.n[0] = m.c, s.n[1] = m.h, s.n[2] = m.w;
        break;
    case 4:
        s.n[0] = m.c, s.n[1] = m.d, s.n[2] = m.h, s.n[3] = m.w;
        break;
    // A Mat with dims outside 1..4 gets rank 0, so total() is 0 and every loop over rank does
    // nothing.
    default:
        s.rank = 0;
    }
    return s;
}

bool create_np(Mat &m, const NpShape &s)
{
    long long total = 1;
    for (int i = 0; i < s.rank; i++) {
        // Negative sizes fail, and total > kMaxBlobSide / n is the overflow-free form of total * n
        // > kMaxBlobSide; a zero size skips the division and makes total 0.
        if (s.n[i] < 0 || (s.n[i] > 0 && total > kMaxBlobSide / s.n[i]))
            return false;
        total *= s.n[i];
    }
    // Mat::create takes w first, so the numpy sizes are passed in reverse: (3, 5, 7) creates w=7,
    // h=5, c=3. Rank 0 falls through to false.
    switch (s.rank) {
    case 1:
        return m.create(s.n[0]);
    case 2:
        return m.create(s.n[1], s.n[0]);
    case 3:
        return m.create(s.n[2], s.n[1], s.n[0]);
    case 4:
        return m.create(s.n[3], s.n[2], s.n[1], s.n[0]);
    }
    return false;
}

bool create_same(Mat &m, const Mat &o)
{
    // The trailing 4 is the element size, so m is fp32 even when o is int8.
    return m.create_shape(o.dims, o.w, o.h, o.d, o.c, 4);
}

int normalize_axis(int axis, int rank)
{
    // For example, axis -1 with rank 3 becomes 2, while -4 with rank 3 is still negative and gives
    // -1.
    if (axis < 0)
        axis += rank;
    return axis >= 0 && axis < rank ? axis : -1;
}

bool readable_fp32(const Mat *m, std::string &why)
{
    if (!m || m->dims < 1 || m->dims > 4 || m->total() == 0) {
        why = "input blob is empty";
        return false;
    }
    if (m->elemsize != 4) {
        why = "input blob is int8; this layer reads float blobs only";
        return false;
    }
    return true;
}

bool broadcast_shapes(const NpShape &a, const NpShape &b, Broadcast &bc)
{
    if (a.rank != b.rank)
        return false;
    bc.out.rank = a.rank;
    for (int i = 0; i < a.rank; i++) {
        // No leading 1-axes are added, so the ranks must already match.
        if (a.n[i] != b.n[i] && a.n[i] != 1 && b.n[i] != 1)
            return false;
        bc.out.n[i] = a.n[i] == 1 ? b.n[i] : a.n[i];
    }
    for (int i = 0; i < a.rank; i++) {
        // A stride of 0 on a broadcast axis makes every output index along it read the same
        // element; a=(3,1), b=(3,4) gives out (3,4), sa={1,0}, sb={4,1}.
        bc.sa[i] = a.n[i] == 1 && bc.out.n[i] != 1 ? 0 : a.stride(i);
        bc.sb[i] = b.n[i] == 1 && bc.out.n[i] != 1 ? 0 : b.stride(i);
    }
    return true;
}

void transpose_np(const float *src, const NpShape &s, const int *axes, float *dst)
{
    // Pad to four axes with leading size-1 axes so one loop nest serves every rank.
    const int pad = 4 - s.rank;
    // n and st are the output axis sizes and the source stride of each; padding axes get stride 0.
    int n[4];
    size_t st[4], ost[4];
    for (int i = 0; i < 4; i++) {
        if (i < pad) {
            n[i] = 1;
            st[i] = 0;
        } else {
            int a = axes[i - pad];
            n[i] = s.n[a];
            st[i] = s.stride(a);
        }
    }
    // ost are the row-major output strides; for s=(2,3) and axes {1,0}, n={1,1,3,2}, st={0,0,1,3}
    // and ost={6,6,2,1}.
    ost[3] = 1;
    for (int i = 2; i >= 0; i--)
        ost[i] = ost[i + 1] * n[i + 1];
    // When the last output axis is contiguous in the source, each output row is one memcpy; when
    // it has length 1, each row is one element.
    if (st[3] == 1 || n[3] == 1) {
        for (int i0 = 0; i0 < n[0]; i0++)
            for (int i1 = 0; i1 < n[1]; i1++)
                for (int i2 = 0; i2 < n[2]; i2++) {
                    const float *p = src + i0 * st[0] + i1 * st[1] + i2 * st[2];
                    if (st[3] == 1)
                        std::memcpy(dst, p, (size_t)n[3] * sizeof(float));
                    else
                        *dst = *p;
                    dst += n[3];
                }
        return;
    }
    // The input's contiguous axis lands on output axis k: move square tiles between axis k
    // and the output's contiguous axis, so both sides are read and written in short runs.
    int k = 0;
    // k is the last outer axis whose source stride is 1 and whose length is above 1, and it stays
    // 0 if none matches; o holds the other two outer axes.
    for (int i = 0; i < 3; i++)
        if (st[i] == 1 && n[i] > 1)
            k = i;
    int o[3], m = 0;
    for (int i = 0; i < 3; i++)
        if (i != k)
            o[m++] = i;
    // y walks axis k (source stride 1, output stride ost[k]) and x walks the last output axis
    // (source stride st[3], output stride 1). Full 8x8 tiles go to transpose8x8, and edge tiles
    // use the scalar loop: an axis of 20 gives tiles at 0, 8 and 16, and the last covers 4.
    const int T = 8;
    for (int a = 0; a < n[o[0]]; a++)
        for (int b = 0; b < n[o[1]]; b++) {
            const float *sp = src + a * st[o[0]] + b * st[o[1]];
            float *dp = dst + a * ost[o[0]] + b * ost[o[1]];
            for (int y0 = 0; y0 < n[k]; y0 += T)
                for (int x0 = 0; x0 < n[3]; x0 += T) {
                    const int y1 = y0 + T < n[k] ? y0 + T : n[k];
                    const int x1 = x0 + T < n[3] ? x0 + T : n[3];
                    if (y1 - y0 == T && x1 - x0 == T) {
                        transpose8x8(sp + x0 * st[3] + y0, st[3], dp + y0 * ost[k] + x0, ost[k]);
                        continue;
                    }
                    for (int y = y0; y < y1; y++)
                        for (int x = x0; x < x1; x++)
                            dp[y * ost[k] + x] = sp[y + x * st[3]];
                }
        }
}

// Prints w first, the reverse of NpShape order: c=3, h=5, w=7 prints "7x5x3". Any other rank
// prints "empty".
std::string shape_str(const Mat &m)
{
    switch (m.dims) {
    case 1:
        return std::to_string(m.w);
    case 2:
        return std::to_string(m.w) + "x" + std::to_string(m.h);
    case 3:
        return std::to_string(m.w) + "x" + std::to_string(m.h) + "x" + std::to_string(m.c);
    case 4:
        return std::to_string(m.w) + "x" + std::to_string(m.h) + "x" + std::to_string(m.d) + "x" +
               std::to_string(m.c);
    }
    return "empty";
}

} // namespace tnn
