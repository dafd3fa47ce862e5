#include "platform/nn/winograd.h"

#include <algorithm>
#include <cstring>

namespace tnn {

namespace {

// Bytes of transformed tiles and products per band of tile rows: a band's transforms and
// products stay in the L2 cache between the passes.
constexpr size_t kBandBytes = 512 * 1024;

// F(4x4, 3x3) on the points 0, 1, -1, 2, -2 and infinity. The input transform B^T and the
// output transform A^T are written out below as sums; G carries a kernel into the domain.
const double kG[6][3] = {
    {1.0 / 4, 0, 0},
    {-1.0 / 6, -1.0 / 6, -1.0 / 6},
    {-1.0 / 6, 1.0 / 6, -1.0 / 6},
    {1.0 / 24, 1.0 / 12, 1.0 / 6},
    {1.0 / 24, -1.0 / 12, 1.0 / 6},
    {0, 0, 1},
};

// B^T d for six values d0..d5 (one column or one row of a tile).
#define TNN_WINO_IN(d0, d1, d2, d3, d4, d5, r0, r1, r2, r3, r4, r5)                              \
    do {                                                                                          \
        r0 = 4.f * (d0) - 5.f * (d2) + (d4);                                                      \
        r1 = (d3) + (d4) - 4.f * ((d1) + (d2));                                                   \
        r2 = (d4) - (d3) + 4.f * ((d1) - (d2));                                                   \
        r3 = (d4) - (d2) + 2.f * ((d3) - (d1));                                                   \
        r4 = (d4) - (d2) - 2.f * ((d3) - (d1));                                                   \
        r5 = 4.f * (d1) - 5.f * (d3) + (d5);                                                      \
    } while (0)

// A^T m for six values m0..m5: four outputs.
#define TNN_WINO_OUT(m0, m1, m2, m3, m4, m5, o0, o1, o2, o3)                                      \
    do {                                                                                          \
        const float a_ = (m1) + (m2), b_ = (m1) - (m2), c_ = (m3) + (m4), d_ = (m3) - (m4);       \
        o0 = (m0) + a_ + c_;                                                                      \
        o1 = b_ + 2.f * d_;                                                                       \
        o2 = a_ + 4.f * c_;                                                                       \
        o3 = b_ + 8.f * d_ + (m5);                                                                \
    } while (0)

// B^T over n columns: r[k][x] = sum over j of B^T[k][j] d[j][x]. Separate restrict-qualified
// arguments tell the compiler that the runs do not overlap, so the loop vectorizes.
void input_sums_n(const float *__restrict d0, const float *__restrict d1, const float *__restrict d2,
                  const float *__restrict d3, const float *__restrict d4, const float *__restrict d5,
                  float *__restrict r0, float *__restrict r1, float *__restrict r2,
                  float *__restrict r3, float *__restrict r4, float *__restrict r5, size_t n)
{
    for (size_t x = 0; x < n; x++)
        TNN_WINO_IN(d0[x], d1[x], d2[x], d3[x], d4[x], d5[x], r0[x], r1[x], r2[x], r3[x], r4[x],
                    r5[x]);
}

void input_sums(const float *const d[6], float *const r[6], size_t n)
{
    input_sums_n(d[0], d[1], d[2], d[3], d[4], d[5], r[0], r[1], r[2], r[3], r[4], r[5], n);
}

// p[j][u] = s[4 u + j]: a row's columns by their phase modulo 4.
void split_phases(const float *__restrict s, float *const p[4], size_t n)
{
    float *__restrict p0 = p[0], *__restrict p1 = p[1], *__restrict p2 = p[2], *__restrict p3 = p[3];
    for (size_t u = 0; u < n; u++) {
        p0[u] = s[4 * u];
        p1[u] = s[4 * u + 1];
        p2[u] = s[4 * u + 2];
        p3[u] = s[4 * u + 3];
    }
}

// A^T across n tiles: z[4 i + x][u] (runs ld apart) from the products m[6 i + k][u], which lie
// xs floats apart for consecutive k.
void output_across(const float *__restrict m, size_t xs, float *__restrict z, size_t ld, size_t n)
{
    for (int i = 0; i < 6; i++) {
        const float *mi = m + xs * 6 * i;
        float *zi = z + ld * 4 * i;
        for (size_t u = 0; u < n; u++)
            TNN_WINO_OUT(mi[u], mi[xs + u], mi[2 * xs + u], mi[3 * xs + u], mi[4 * xs + u],
                         mi[5 * xs + u], zi[u], zi[ld + u], zi[2 * ld + u], zi[3 * ld + u]);
    }
}

// A^T down the columns, plus bias: output row y of tile u, four values, at rows[rw y + 4 u].
void output_down(const float *__restrict z, size_t ld, float *__restrict rows, size_t rw, size_t n,
                 float bias)
{
    for (size_t u = 0; u < n; u++) {
        for (int x = 0; x < 4; x++) {
            const float *zx = z + ld * x + u;
            float y0, y1, y2, y3;
            TNN_WINO_OUT(zx[0], zx[4 * ld], zx[8 * ld], zx[12 * ld], zx[16 * ld], zx[20 * ld], y0,
                         y1, y2, y3);
            rows[4 * u + x] = y0 + bias;
            rows[rw + 4 * u + x] = y1 + bias;
            rows[2 * rw + 4 * u + x] = y2 + bias;
            rows[3 * rw + 4 * u + x] = y3 + bias;
        }
    }
}

} // namespace

void Winograd43::prepare(const float *weight, int outch, int inch)
{
    inch_ = inch;
    outch_ = outch;
    // U = G g G^T in double, rounded once; row o of position xi holds inch values.
    std::vector<float> u((size_t)36 * outch * inch);
    for (int o = 0; o < outch; o++) {
        for (int q = 0; q < inch; q++) {
            const float *g = weight + ((size_t)o * inch + q) * 9;
            double gg[6][3];
            for (int i = 0; i < 6; i++)
                for (int b = 0; b < 3; b++)
                    gg[i][b] = kG[i][0] * g[b] + kG[i][1] * g[3 + b] + kG[i][2] * g[6 + b];
            for (int i = 0; i < 6; i++)
                for (int k = 0; k < 6; k++)
                    u[((size_t)(i * 6 + k) * outch + o) * inch + q] =
                        (float)(gg[i][0] * kG[k][0] + gg[i][1] * kG[k][1] + gg[i][2] * kG[k][2]);
        }
    }
    u_.resize(36);
    for (int xi = 0; xi < 36; xi++)
        u_[xi].prepare(u.data() + (size_t)xi * outch * inch, outch, inch);
}

// Tile (r, tx) of a band is number r * pitch + tx with pitch = tiles_x + 1: one unused tile
// closes every row of tiles, so that tile u starts at column 4 u of the band's rows laid end to
// end and every pass runs over the whole band in one loop. The unused tiles are transformed and
// multiplied like the others and never stored.
void Winograd43::run(const float *src, int Wp, int Hp, const float *bias, const ConvEpilogue &ep,
                     float *out)
{
    const int outw = Wp - 2, outh = Hp - 2;
    const int tiles_x = (outw + 3) / 4, tiles_y = (outh + 3) / 4;
    pitch_ = (size_t)tiles_x + 1;
    const size_t row_bytes = pitch_ * 36 * (inch_ + outch_) * sizeof(float);
    band_rows_ = (int)std::min<size_t>(tiles_y, std::max<size_t>(1, kBandBytes / row_bytes));
    band_ = band_rows_ * pitch_;
    v_.resize(36 * (size_t)inch_ * band_);
    m_.resize(36 * (size_t)outch_ * band_);
    // The column pass of a band: six runs of 4 band_ values, plus the two columns that the
    // band's last (unused) tile reads past the end.
    t_.resize(6 * (4 * band_ + 4));
    phase_.resize(4 * (band_ + 1));
    z_.resize(24 * band_);
    rows_.resize(16 * band_);
    if (zero_.size() < (size_t)Wp)
        zero_.assign(Wp, 0.f);

    for (int ty0 = 0; ty0 < tiles_y; ty0 += band_rows_) {
        const int rows = std::min(band_rows_, tiles_y - ty0);
        const int nb = (int)(rows * pitch_);
        transform_input(src, Wp, Hp, ty0, rows);
        for (int xi = 0; xi < 36; xi++)
            u_[xi].run(v_.data() + (size_t)xi * inch_ * band_, band_, nb, nullptr,
                       m_.data() + (size_t)xi * outch_ * band_, band_, 1);
        for (int o = 0; o < outch_; o++)
            transform_output(o, ty0, rows, outw, outh, bias[o], ep, out);
    }
}

void Winograd43::transform_input(const float *src, int Wp, int Hp, int ty0, int rows)
{
    const size_t plane = (size_t)Wp * Hp, tw = 4 * band_ + 4, rw = 4 * pitch_;
    const size_t n = rows * pitch_;
    float *t[6], *p[4];
    for (int i = 0; i < 6; i++)
        t[i] = t_.data() + tw * i;
    for (int j = 0; j < 4; j++)
        p[j] = phase_.data() + (band_ + 1) * j;
    for (int q = 0; q < inch_; q++) {
        // Down the columns, one row of tiles at a time. Rows below the image only reach
        // outputs that are cropped; they read as zeros, and so do the columns right of it.
        for (int r = 0; r < rows; r++) {
            const int y0 = 4 * (ty0 + r);
            const float *d[6];
            for (int j = 0; j < 6; j++)
                d[j] = y0 + j < Hp ? src + plane * q + (size_t)Wp * (y0 + j) : zero_.data();
            float *tr[6];
            for (int i = 0; i < 6; i++)
                tr[i] = t[i] + rw * r;
            input_sums(d, tr, Wp);
            for (int i = 0; i < 6; i++)
                std::fill(tr[i] + Wp, tr[i] + rw, 0.f);
        }
        for (int i = 0; i < 6; i++)
            std::fill(t[i] + rw * rows, t[i] + rw * rows + 4, 0.f);

        // Across each tile's six columns: split into the four column phases first, so that
        // the sums read every tile's value from one run.
        for (int i = 0; i < 6; i++) {
            split_phases(t[i], p, n + 1);
            const float *c[6] = {p[0], p[1], p[2], p[3], p[0] + 1, p[1] + 1};
            float *v[6];
            for (int k = 0; k < 6; k++)
                v[k] = v_.data() + ((size_t)(i * 6 + k) * inch_ + q) * band_;
            input_sums(c, v, n);
        }
    }
}

void Winograd43::transform_output(int o, int ty0, int rows, int outw, int outh, float bias,
                                  const ConvEpilogue &ep, float *out)
{
    const size_t n = rows * pitch_, rw = 4 * band_;
    output_across(m_.data() + band_ * o, (size_t)outch_ * band_, z_.data(), band_, n);
    output_down(z_.data(), band_, rows_.data(), rw, n, bias);
    for (int y = 0; y < 4; y++)
        ep.apply(o, rows_.data() + rw * y, 4 * n);
    float *plane = out + (size_t)outw * outh * o;
    for (int r = 0; r < rows; r++) {
        const int y0 = 4 * (ty0 + r);
        for (int y = 0; y < 4 && y0 + y < outh; y++)
            std::memcpy(plane + (size_t)outw * (y0 + y), rows_.data() + rw * y + 4 * pitch_ * r,
                        sizeof(float) * outw);
    }
}

#undef TNN_WINO_IN
#undef TNN_WINO_OUT

} // namespace tnn
