#include "platform/nn/pool_engine.h"

#include <algorithm>
#include <cfloat>
#include <cstdint>

namespace tnn {

namespace {

// The loops, by name (PoolEngine::paths()).
constexpr const char *kPathGlobal = "global";
constexpr const char *kPathAdaptive = "adaptive";
constexpr const char *kPathTiledPlanes = "tiled_planes"; // windows one row high, whole planes
constexpr const char *kPathTiledRows = "tiled_rows";     // windows one row high, some rows
constexpr const char *kPathTiled2x2 = "tiled_2x2";
constexpr const char *kPathTiled = "tiled";
constexpr const char *kPathSeparable = "separable";      // rows, then columns
constexpr const char *kPathWindow = "window";            // cell by cell

} // namespace

std::vector<const char *> PoolEngine::paths()
{
    return {kPathGlobal,   kPathAdaptive, kPathTiledPlanes, kPathTiledRows,
            kPathTiled2x2, kPathTiled,    kPathSeparable,   kPathWindow};
}

std::string PoolEngine::check_params() const
{
    if (pooling_type != kMax && pooling_type != kAvg)
        return "pooling_type " + std::to_string(pooling_type) + " is neither max (0) nor avg (1)";
    if (kernel_w <= 0 || kernel_h <= 0)
        return "kernel size must be positive";
    if (stride_w <= 0 || stride_h <= 0)
        return "stride must be positive";
    if (pad_left < 0 || pad_right < 0 || pad_top < 0 || pad_bottom < 0)
        return "padding must not be negative";
    if (pad_mode < kPadFull || pad_mode > kPadSameLower)
        return "pad_mode " + std::to_string(pad_mode) + " is not 0..3";
    return "";
}

void PoolEngine::applied_pad(int w, int h, int *l, int *r, int *t, int *b, int *wtail,
                             int *htail) const
{
    *wtail = *htail = 0;
    if (pad_mode == kPadSameUpper || pad_mode == kPadSameLower) {
        int64_t wpad = kernel_w + (int64_t)(w - 1) / stride_w * stride_w - w;
        int64_t hpad = kernel_h + (int64_t)(h - 1) / stride_h * stride_h - h;
        wpad = std::max<int64_t>(wpad, 0);
        hpad = std::max<int64_t>(hpad, 0);
        const bool upper = pad_mode == kPadSameUpper;
        *l = (int)(upper ? wpad / 2 : wpad - wpad / 2);
        *r = (int)(wpad - *l);
        *t = (int)(upper ? hpad / 2 : hpad - hpad / 2);
        *b = (int)(hpad - *t);
        return;
    }
    *l = pad_left, *r = pad_right, *t = pad_top, *b = pad_bottom;
    if (pad_mode == kPadFull) {
        // Ceil mode: pad the tail so the last partial window exists.
        int64_t rw = ((int64_t)w + pad_left + pad_right - kernel_w) % stride_w;
        int64_t rh = ((int64_t)h + pad_top + pad_bottom - kernel_h) % stride_h;
        *wtail = rw > 0 ? (int)(stride_w - rw) : 0;
        *htail = rh > 0 ? (int)(stride_h - rh) : 0;
    }
}

bool PoolEngine::output_size(int w, int h, int *outw, int *outh, std::string *why) const
{
    int l, r, t, b, wt, ht;
    applied_pad(w, h, &l, &r, &t, &b, &wt, &ht);
    const int64_t wp = (int64_t)w + l + r + wt, hp = (int64_t)h + t + b + ht;
    if (w <= 0 || h <= 0 || wp < kernel_w || hp < kernel_h) {
        *why = "input " + std::to_string(w) + "x" + std::to_string(h) +
               " (padded) is smaller than the kernel " + std::to_string(kernel_w) + "x" +
               std::to_string(kernel_h);
        return false;
    }
    if (wp > INT32_MAX || hp > INT32_MAX) {
        *why = "padded input " + std::to_string(wp) + "x" + std::to_string(hp) + " is too large";
        return false;
    }
    *outw = (int)((wp - kernel_w) / stride_w + 1);
    *outh = (int)((hp - kernel_h) / stride_h + 1);
    return true;
}

namespace {

// dst[i] = max or sum of a[i * stride + kx] over kx < kernel_w; Stride 0 means "use sw".
template <int Stride>
void reduce_columns(const float *a, size_t n, int sw, int kernel_w, bool is_max, float *dst)
{
    const size_t s = Stride ? Stride : sw;
    for (size_t i = 0; i < n; i++)
        dst[i] = a[i * s];
    for (int kx = 1; kx < kernel_w; kx++) {
        const float *ak = a + kx;
        if (is_max)
            for (size_t i = 0; i < n; i++)
                dst[i] = dst[i] > ak[i * s] ? dst[i] : ak[i * s];
        else
            for (size_t i = 0; i < n; i++)
                dst[i] += ak[i * s];
    }
}

} // namespace

void PoolEngine::run_windowed(const float *in, int w, int h, int c, float *out)
{
    int l, r, t, b, wtail, htail;
    applied_pad(w, h, &l, &r, &t, &b, &wtail, &htail);
    int outw = 0, outh = 0;
    std::string why;
    if (!output_size(w, h, &outw, &outh, &why))
        return;
    const int64_t wp = (int64_t)w + l + r + wtail, hp = (int64_t)h + t + b + htail;
    // Cells that count towards an excluding average, in padded coordinates: the parameter
    // pads and the full-mode tail are excluded, SAME padding is not.
    const int64_t cx0 = pad_left, cx1 = wp - pad_right - wtail;
    const int64_t cy0 = pad_top, cy1 = hp - pad_bottom - htail;
    // The separable form (rows first, then columns) sums exactly the input cells of each
    // window; it cannot express SAME padding combined with explicit pads that exclude input
    // cells, which takes the cell-by-cell path.
    const bool same = pad_mode == kPadSameUpper || pad_mode == kPadSameLower;
    const bool separable = !(pooling_type == kAvg && !avgpool_count_include_pad && same &&
                             (pad_left || pad_right || pad_top || pad_bottom));
    const bool is_max = pooling_type == kMax;

    // Unpadded windows that tile the plane without overlap (the speech models' 2x2/2 and
    // 2x1/2x1): no borders to test, and without a kernel height whole planes are one row.
    // (SAME padding of nothing may still come with pads that exclude input cells.)
    if (separable && !l && !r && !t && !b && !wtail && !htail && kernel_w <= stride_w &&
        kernel_h <= stride_h && w % stride_w == 0 && h % stride_h == 0) {
        const float div = (float)(kernel_w * kernel_h);
        auto horizontal = [&](const float *a, size_t n, float *dst) {
            if (stride_w == 2)
                reduce_columns<2>(a, n, 2, kernel_w, is_max, dst);
            else if (stride_w == 1)
                reduce_columns<1>(a, n, 1, kernel_w, is_max, dst);
            else
                reduce_columns<0>(a, n, stride_w, kernel_w, is_max, dst);
            if (!is_max)
                for (size_t i = 0; i < n; i++)
                    dst[i] /= div;
        };
        if (kernel_h == 1 && stride_h == 1) {
            path_ = kPathTiledPlanes;
            horizontal(in, (size_t)outw * h * c, out);
            return;
        }
        path_ = kernel_h == 1                                   ? kPathTiledRows
                : kernel_h == 2 && kernel_w == 2 && stride_w == 2 ? kPathTiled2x2
                                                                  : kPathTiled;
        rows_.resize(w);
        float *acc = rows_.data();
        for (size_t qy = 0, n = (size_t)c * outh; qy < n; qy++) {
            const size_t q = qy / outh, oy = qy % outh;
            const float *first = in + (size_t)w * ((size_t)h * q + oy * stride_h);
            if (kernel_h == 1) {
                horizontal(first, outw, out + (size_t)outw * qy);
                continue;
            }
            const float *second = first + w;
            if (kernel_h == 2 && kernel_w == 2 && stride_w == 2) {
                // The common 2x2/2 window in one pass over its two rows.
                float *dst = out + (size_t)outw * qy;
                // Pointers stepped by the loop: with the pairs indexed from the row pointers
                // GCC 12 found no affine address for the max form and left it scalar (6 x
                // slower on an 80 x 192 plane).
                const float *f = first, *g = second;
                if (is_max)
                    for (int x = 0; x < outw; x++, f += 2, g += 2) {
                        const float a = f[0] < f[1] ? f[1] : f[0]; // std::max, NaN and all
                        const float b = g[0] < g[1] ? g[1] : g[0];
                        dst[x] = a < b ? b : a;
                    }
                else
                    for (int x = 0; x < outw; x++, f += 2, g += 2)
                        dst[x] = (f[0] + f[1] + g[0] + g[1]) / 4.f;
                continue;
            }
            if (is_max)
                for (int x = 0; x < w; x++)
                    acc[x] = first[x] > second[x] ? first[x] : second[x];
            else
                for (int x = 0; x < w; x++)
                    acc[x] = first[x] + second[x];
            for (int ky = 2; ky < kernel_h; ky++) {
                const float *row = first + (size_t)w * ky;
                if (is_max)
                    for (int x = 0; x < w; x++)
                        acc[x] = acc[x] > row[x] ? acc[x] : row[x];
                else
                    for (int x = 0; x < w; x++)
                        acc[x] += row[x];
            }
            horizontal(acc, outw, out + (size_t)outw * qy);
        }
        return;
    }

    // Windows wholly inside the input columns reduce as strided vector loops; the ones that
    // overlap the padding take the per-window loop. Both depend on the column only.
    const int ox_lo = (int)std::min<int64_t>(outw, ((int64_t)l + stride_w - 1) / stride_w);
    // (A kernel wider than the padded-left input has no window inside: the division must not
    // truncate a negative start up to the first window.)
    const int64_t last_inside = (int64_t)w + l - kernel_w;
    const int ox_hi =
        last_inside < 0
            ? ox_lo
            : (int)std::max<int64_t>(ox_lo, std::min<int64_t>(outw, last_inside / stride_w + 1));
    path_ = separable ? kPathSeparable : kPathWindow;
    if (separable) {
        rows_.resize(w);
        // Per column, the cells an excluding average counts across a window.
        cols_.resize(outw);
        for (int ox = 0; ox < outw; ox++) {
            const int64_t px = (int64_t)ox * stride_w;
            const int64_t nx = std::min<int64_t>(px + kernel_w, cx1) - std::max<int64_t>(px, cx0);
            cols_[ox] = (float)std::max<int64_t>(nx, 0);
        }
    }

    for (int q = 0; q < c; q++) {
        const float *plane = in + (size_t)w * h * q;
        float *o = out + (size_t)outw * outh * q;
        for (int oy = 0; oy < outh; oy++) {
            const int64_t py = (int64_t)oy * stride_h; // window top, padded coordinates
            const int64_t y0 = py - t;                  // in input coordinates
            const int ky0 = (int)std::max<int64_t>(0, -y0);
            const int ky1 = (int)std::min<int64_t>(kernel_h, h - y0);
            float *orow = o + (size_t)outw * oy;
            if (!separable) {
                for (int ox = 0; ox < outw; ox++) {
                    const int64_t px = (int64_t)ox * stride_w;
                    orow[ox] = window(plane, w, h, y0, px - l, ky0, ky1, py, px, cx0, cx1, cy0, cy1);
                }
                continue;
            }
            // Reduce the window's input rows column by column, then each window's columns.
            const float *acc = rows_.data();
            if (ky1 - ky0 == 1) {
                acc = plane + (size_t)w * (y0 + ky0);
            } else if (ky0 >= ky1) {
                std::fill(rows_.begin(), rows_.end(), is_max ? -FLT_MAX : 0.f);
            } else {
                float *acc_w = rows_.data();
                const float *first = plane + (size_t)w * (y0 + ky0);
                std::copy(first, first + w, acc_w);
                for (int ky = ky0 + 1; ky < ky1; ky++) {
                    const float *row = plane + (size_t)w * (y0 + ky);
                    if (is_max)
                        for (int x = 0; x < w; x++)
                            acc_w[x] = acc_w[x] > row[x] ? acc_w[x] : row[x];
                    else
                        for (int x = 0; x < w; x++)
                            acc_w[x] += row[x];
                }
            }
            int64_t ny = std::min<int64_t>(py + kernel_h, cy1) - std::max<int64_t>(py, cy0);
            ny = std::max<int64_t>(ny, 0);
            for (int ox = 0; ox < outw; ox++) {
                if (ox == ox_lo && ox_lo < ox_hi) {
                    const float *a = acc + ((int64_t)ox_lo * stride_w - l);
                    const int n = ox_hi - ox_lo;
                    float *dst = orow + ox_lo;
                    // Constant strides let the compiler vectorize the common cases.
                    if (stride_w == 1)
                        reduce_columns<1>(a, n, 1, kernel_w, is_max, dst);
                    else if (stride_w == 2)
                        reduce_columns<2>(a, n, 2, kernel_w, is_max, dst);
                    else
                        reduce_columns<0>(a, n, stride_w, kernel_w, is_max, dst);
                    ox = ox_hi - 1;
                    continue;
                }
                const int64_t x0 = (int64_t)ox * stride_w - l;
                const int kx0 = (int)std::max<int64_t>(0, -x0);
                const int kx1 = (int)std::min<int64_t>(kernel_w, w - x0);
                const float *a = acc + x0;
                float v = is_max ? -FLT_MAX : 0.f;
                for (int kx = kx0; kx < kx1; kx++)
                    v = is_max ? std::max(v, a[kx]) : v + a[kx];
                orow[ox] = v;
            }
            if (is_max)
                continue;
            if (avgpool_count_include_pad) {
                const float div = (float)(kernel_w * kernel_h);
                for (int ox = 0; ox < outw; ox++)
                    orow[ox] /= div;
            } else {
                const float fy = (float)ny;
                for (int ox = 0; ox < outw; ox++)
                    orow[ox] /= fy * cols_[ox];
            }
        }
    }
}

float PoolEngine::window(const float *plane, int w, int h, int64_t y0, int64_t x0, int ky0,
                         int ky1, int64_t py, int64_t px, int64_t cx0, int64_t cx1, int64_t cy0,
                         int64_t cy1) const
{
    (void)h;
    const int kx0 = (int)std::max<int64_t>(0, -x0);
    const int kx1 = (int)std::min<int64_t>(kernel_w, w - x0);
    if (pooling_type == kMax) {
        float m = -FLT_MAX;
        for (int ky = ky0; ky < ky1; ky++) {
            const float *row = plane + (size_t)w * (y0 + ky) + x0;
            for (int kx = kx0; kx < kx1; kx++)
                m = std::max(m, row[kx]);
        }
        return m;
    }
    float sum = 0.f;
    for (int ky = ky0; ky < ky1; ky++) {
        const float *row = plane + (size_t)w * (y0 + ky) + x0;
        for (int kx = kx0; kx < kx1; kx++) {
            if (!avgpool_count_include_pad) {
                const int64_t yy = py + ky, xx = px + kx;
                if (yy < cy0 || yy >= cy1 || xx < cx0 || xx >= cx1)
                    continue;
            }
            sum += row[kx];
        }
    }
    if (avgpool_count_include_pad)
        return sum / (float)(kernel_w * kernel_h);
    int64_t ny = std::min<int64_t>(py + kernel_h, cy1) - std::max<int64_t>(py, cy0);
    int64_t nx = std::min<int64_t>(px + kernel_w, cx1) - std::max<int64_t>(px, cx0);
    const int64_t count = std::max<int64_t>(ny, 0) * std::max<int64_t>(nx, 0);
    return sum / (float)count;
}

void PoolEngine::run_global(const float *in, int w, int h, int c, float *out)
{
    path_ = kPathGlobal;
    const size_t n = (size_t)w * h;
    for (int q = 0; q < c; q++) {
        const float *p = in + n * q;
        if (pooling_type == kMax) {
            float m = -FLT_MAX;
            for (size_t i = 0; i < n; i++)
                m = std::max(m, p[i]);
            out[q] = m;
        } else {
            float sum = 0.f;
            for (size_t i = 0; i < n; i++)
                sum += p[i];
            out[q] = sum / (float)n;
        }
    }
}

void PoolEngine::run_adaptive(const float *in, int w, int h, int c, int outw, int outh,
                              float *out)
{
    path_ = kPathAdaptive;
    // The cells of one output row share their input rows, so those are reduced column by
    // column once per output row, and each cell then reduces its columns of that: the input
    // is read once per output row instead of once per cell, and the loops run long.
    const bool is_max = pooling_type == kMax;
    rows_.resize(w);
    span_.resize(2 * (size_t)outw);
    for (int j = 0; j < outw; j++) {
        span_[2 * j] = (int)((int64_t)w * j / outw);
        span_[2 * j + 1] = (int)(((int64_t)w * (j + 1) + outw - 1) / outw);
    }
    float *acc = rows_.data();
    for (int q = 0; q < c; q++) {
        const float *plane = in + (size_t)w * h * q;
        float *o = out + (size_t)outw * outh * q;
        for (int i = 0; i < outh; i++) {
            const int y0 = (int)((int64_t)h * i / outh);
            const int y1 = (int)(((int64_t)h * (i + 1) + outh - 1) / outh);
            std::copy(plane + (size_t)w * y0, plane + (size_t)w * (y0 + 1), acc);
            for (int y = y0 + 1; y < y1; y++) {
                const float *row = plane + (size_t)w * y;
                if (is_max)
                    for (int x = 0; x < w; x++)
                        acc[x] = std::max(acc[x], row[x]);
                else
                    for (int x = 0; x < w; x++)
                        acc[x] += row[x];
            }
            float *orow = o + (size_t)outw * i;
            const float rows = (float)(y1 - y0);
            for (int j = 0; j < outw; j++) {
                const int x0 = span_[2 * j], x1 = span_[2 * j + 1];
                float v = acc[x0];
                for (int x = x0 + 1; x < x1; x++)
                    v = is_max ? std::max(v, acc[x]) : v + acc[x];
                orow[j] = is_max ? v : v / rows / (float)(x1 - x0);
            }
        }
    }
}

} // namespace tnn
