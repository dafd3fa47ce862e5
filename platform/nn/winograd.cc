#include "platform/nn/winograd.h"

#include <algorithm>
#include <cstring>

#include "platform/nn/vec.h"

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

// B^T d for six values d0..d5 (one column or one row of a tile): scalars, or vectors of
// tiles side by side.
template <class T>
inline void wino_in(const T d[6], T r[6])
{
    r[0] = 4.f * d[0] - 5.f * d[2] + d[4];
    r[1] = d[3] + d[4] - 4.f * (d[1] + d[2]);
    r[2] = d[4] - d[3] + 4.f * (d[1] - d[2]);
    r[3] = d[4] - d[2] + 2.f * (d[3] - d[1]);
    r[4] = d[4] - d[2] - 2.f * (d[3] - d[1]);
    r[5] = 4.f * d[1] - 5.f * d[3] + d[5];
}

// A^T m for six values m0..m5: four outputs.
template <class T>
inline void wino_out(const T m[6], T o[4])
{
    const T a = m[1] + m[2], b = m[1] - m[2], c = m[3] + m[4], d = m[3] - m[4];
    o[0] = m[0] + a + c;
    o[1] = b + 2.f * d;
    o[2] = a + 4.f * c;
    o[3] = b + 8.f * d + m[5];
}

typedef VecOf<kVecLanes>::type WinoVec;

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
// closes every row of tiles, so that tiles side by side in memory are tiles side by side in
// the image, across the rows too, and a vector of tiles is one load from each phase row. The
// unused tiles are transformed and multiplied like the others and never stored; so are the
// tiles past the band's end that fill its last vector.
void Winograd43::run(const Image &in, const float *bias, const ConvEpilogue &ep, float *out)
{
    const int outw = in.Wp - 2, outh = in.Hp - 2;
    const int tiles_x = (outw + 3) / 4, tiles_y = (outh + 3) / 4;
    pitch_ = (size_t)tiles_x + 1;
    const size_t row_bytes = pitch_ * 36 * (inch_ + outch_) * sizeof(float);
    band_rows_ = (int)std::min<size_t>(tiles_y, std::max<size_t>(1, kBandBytes / row_bytes));
    band_ = (band_rows_ * pitch_ + kVecLanes - 1) / kVecLanes * kVecLanes;
    // A phase row holds the band's tile rows and one more (the tiles' last two input rows are
    // the next tile row's first two), read up to a vector and a tile row past the band.
    phase_len_ = band_ + pitch_ + kVecLanes;
    // The 36 positions' blocks lie a cache line further apart than their size: with power-of-
    // two sizes they would otherwise start on the same cache sets, and the transforms, which
    // touch all 36 at once, would evict their own lines.
    v_block_ = (size_t)inch_ * band_ + kVecLanes;
    m_block_ = (size_t)outch_ * band_ + kVecLanes;
    v_.resize(36 * v_block_);
    m_.resize(36 * m_block_);
    // Past the band's tile rows a phase row holds what an earlier band left (zeros at first):
    // only lanes of tiles that are never stored read it.
    phase_.resize(16 * phase_len_);
    o_.resize(16 * band_);
    // Rows laid end to end: the input's four phase rows over the band and one more tile row,
    // or the output's four.
    rows_.resize(4 * (band_rows_ + 1) * 4 * pitch_);

    for (int ty0 = 0; ty0 < tiles_y; ty0 += band_rows_) {
        const int rows = std::min(band_rows_, tiles_y - ty0);
        const int nb = (int)(rows * pitch_);
        transform_input(in, ty0, rows);
        for (int xi = 0; xi < 36; xi++)
            u_[xi].run(v_.data() + xi * v_block_, band_, nb, nullptr, m_.data() + xi * m_block_,
                       band_, 1);
        for (int o = 0; o < outch_; o++)
            transform_output(o, ty0, rows, outw, outh, bias[o], ep, out);
    }
}

// Input row 4 r + j of the band, column 4 u + ph, goes to phase row (j, ph) at tile r * pitch
// + u; rows and columns past the image read as zeros (they reach only outputs that are
// cropped). The rows are laid end to end first, 4 pitch apart, so that each split is one long
// loop over the band.
void Winograd43::split_rows(const Image &in, const float *plane, int ty0, int rows)
{
    const size_t rw = 4 * pitch_, n = (size_t)(rows + 1) * pitch_;
    const int l = in.left, w = in.w, Wp = in.Wp;
    const float pv = in.pad_value;
    for (int j = 0; j < 4; j++) {
        float *s = rows_.data() + rw * (rows + 1) * j;
        for (int r = 0; r <= rows; r++) {
            const int y = 4 * (ty0 + r) + j, ys = y - in.top;
            float *d = s + rw * r;
            if (ys >= 0 && ys < in.h) {
                std::fill(d, d + l, pv);
                std::memcpy(d + l, plane + (size_t)w * ys, sizeof(float) * w);
                std::fill(d + l + w, d + Wp, pv);
                std::fill(d + Wp, d + rw, 0.f);
            } else {
                std::fill(d, d + (y < in.Hp ? Wp : 0), pv);
                std::fill(d + (y < in.Hp ? Wp : 0), d + rw, 0.f);
            }
        }
        float *__restrict p0 = phase_.data() + (size_t)(j * 4) * phase_len_;
        float *__restrict p1 = p0 + phase_len_, *__restrict p2 = p1 + phase_len_,
                          *__restrict p3 = p2 + phase_len_;
        for (size_t t = 0; t < n; t++) {
            p0[t] = s[4 * t];
            p1[t] = s[4 * t + 1];
            p2[t] = s[4 * t + 2];
            p3[t] = s[4 * t + 3];
        }
    }
}

void Winograd43::transform_input(const Image &in, int ty0, int rows)
{
    const size_t plane = (size_t)in.w * in.h;
    for (int q = 0; q < inch_; q++) {
        split_rows(in, in.data + plane * q, ty0, rows);
        // A vector of tiles at a time: down the tile's six columns, then across its rows.
        for (size_t t0 = 0; t0 < band_; t0 += kVecLanes) {
            WinoVec col[6][6]; // [row transform i][column c]
            for (int c = 0; c < 6; c++) {
                WinoVec d[6];
                for (int j = 0; j < 6; j++)
                    d[j] = vec_load<kVecLanes>(phase_.data() + (size_t)((j % 4) * 4 + c % 4) * phase_len_ +
                                               t0 + (c / 4) + (j / 4) * pitch_);
                WinoVec r[6];
                wino_in(d, r);
                for (int i = 0; i < 6; i++)
                    col[i][c] = r[i];
            }
            for (int i = 0; i < 6; i++) {
                WinoVec r[6];
                wino_in(col[i], r);
                for (int k = 0; k < 6; k++)
                    vec_store<kVecLanes>(v_.data() + (i * 6 + k) * v_block_ + q * band_ + t0, r[k]);
            }
        }
    }
}

void Winograd43::transform_output(int o, int ty0, int rows, int outw, int outh, float bias,
                                  const ConvEpilogue &ep, float *out)
{
    // A vector of tiles at a time: across each transform row, then down; output (y, x) of
    // every tile to phase row (y, x).
    for (size_t t0 = 0; t0 < band_; t0 += kVecLanes) {
        WinoVec z[6][4]; // [transform row i][output column x]
        for (int i = 0; i < 6; i++) {
            WinoVec m[6];
            for (int k = 0; k < 6; k++)
                m[k] = vec_load<kVecLanes>(m_.data() + (i * 6 + k) * m_block_ + o * band_ + t0);
            wino_out(m, z[i]);
        }
        for (int x = 0; x < 4; x++) {
            WinoVec c[6], y[4];
            for (int i = 0; i < 6; i++)
                c[i] = z[i][x];
            wino_out(c, y);
            for (int r = 0; r < 4; r++)
                vec_store<kVecLanes>(o_.data() + (size_t)(r * 4 + x) * band_ + t0, y[r] + bias);
        }
    }
    // The phase rows back into rows of the band laid end to end, the epilogue on them, and
    // each row's outputs into the image.
    const size_t rw = 4 * pitch_, n = (size_t)rows * pitch_;
    for (int y = 0; y < 4; y++) {
        const float *__restrict p0 = o_.data() + (size_t)(y * 4) * band_;
        const float *__restrict p1 = p0 + band_, *__restrict p2 = p1 + band_,
                                *__restrict p3 = p2 + band_;
        float *__restrict d = rows_.data() + rw * rows * y;
        for (size_t t = 0; t < n; t++) {
            d[4 * t] = p0[t];
            d[4 * t + 1] = p1[t];
            d[4 * t + 2] = p2[t];
            d[4 * t + 3] = p3[t];
        }
        ep.apply(o, d, 4 * n);
    }
    float *plane = out + (size_t)outw * outh * o;
    for (int r = 0; r < rows; r++)
        for (int y = 0; y < 4 && 4 * (ty0 + r) + y < outh; y++)
            std::memcpy(plane + (size_t)outw * (4 * (ty0 + r) + y),
                        rows_.data() + rw * (rows * y + r), sizeof(float) * outw);
}

} // namespace tnn
