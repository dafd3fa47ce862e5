// A blob of the network runner, with ncnn's Mat semantics: dims 1..4, sizes w, h, d, c, and
// the logical order c, d, h, w (w fastest). Storage is dense (no per-channel gap): every
// layer's semantics is defined on the gap-free order, so nothing needs cstep.
// Elements are fp32 (elemsize 4), or int8 (elemsize 1) for the output of a requantizing
// convolution. Storage is kept when a Mat is re-created with a size that fits, so blobs are
// reused from one inference to the next without allocating.
#ifndef TOVIK_NN_MAT_H
#define TOVIK_NN_MAT_H

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "platform/nn/limits.h"

namespace tnn {

// The size in bytes of the last blob that Mat::create_shape refused because it exceeds
// kMaxBlobBytes (or overflows); 0 when none was. The network reads it to name the cause when a
// layer fails.
inline thread_local uint64_t mat_refused_bytes = 0;

class Mat {
public:
    Mat() = default;
    Mat(const Mat &o) { *this = o; }
    Mat(Mat &&o) noexcept { swap(o); }
    ~Mat() { std::free(buf_); }

    Mat &operator=(const Mat &o)
    {
        if (this != &o) {
            create_like(o);
            if (o.total_bytes())
                std::memcpy(buf_, o.buf_, o.total_bytes());
        }
        return *this;
    }
    Mat &operator=(Mat &&o) noexcept
    {
        swap(o);
        return *this;
    }
    void swap(Mat &o) noexcept
    {
        std::swap(buf_, o.buf_);
        std::swap(cap_, o.cap_);
        std::swap(dims, o.dims);
        std::swap(w, o.w);
        std::swap(h, o.h);
        std::swap(d, o.d);
        std::swap(c, o.c);
        std::swap(elemsize, o.elemsize);
    }

    // Sets the shape; returns false when memory cannot be had or the blob would exceed
    // kMaxBlobBytes (the Mat is then empty).
    bool create(int w_) { return create_shape(1, w_, 1, 1, 1, 4); }
    bool create(int w_, int h_) { return create_shape(2, w_, h_, 1, 1, 4); }
    bool create(int w_, int h_, int c_) { return create_shape(3, w_, h_, 1, c_, 4); }
    bool create(int w_, int h_, int d_, int c_) { return create_shape(4, w_, h_, d_, c_, 4); }
    bool create_like(const Mat &o) { return create_shape(o.dims, o.w, o.h, o.d, o.c, o.elemsize); }
    bool create_shape(int dims_, int w_, int h_, int d_, int c_, size_t elemsize_)
    {
        if (dims_ < 0 || w_ < 0 || h_ < 0 || d_ < 0 || c_ < 0) {
            release();
            return false;
        }
        uint64_t bytes = 0;
        if (!checked_product({w_, h_, d_, c_, (int64_t)elemsize_}, kMaxBlobBytes, &bytes)) {
            uint64_t asked = 0;
            mat_refused_bytes = checked_product({w_, h_, d_, c_, (int64_t)elemsize_}, UINT64_MAX,
                                                &asked) ? asked : UINT64_MAX;
            release();
            return false;
        }
        if (bytes > cap_) {
            // 64-byte aligned so that vector code can load rows without faulting on splits.
            void *p = std::aligned_alloc(64, (bytes + 63) / 64 * 64);
            if (!p) {
                release();
                return false;
            }
            std::free(buf_);
            buf_ = p;
            cap_ = (bytes + 63) / 64 * 64;
        }
        dims = dims_;
        w = w_;
        h = h_;
        d = d_;
        c = c_;
        elemsize = elemsize_;
        return true;
    }
    // Forgets the shape, keeps the storage for reuse.
    void reset() { dims = 0, w = h = d = c = 0, elemsize = 4; }
    void release()
    {
        std::free(buf_);
        buf_ = nullptr;
        cap_ = 0;
        reset();
    }

    bool empty() const { return dims == 0 || total() == 0; }
    size_t total() const { return dims == 0 ? 0 : (size_t)w * h * d * c; }
    size_t total_bytes() const { return total() * elemsize; }
    size_t cstep() const { return (size_t)w * h * d; }
    // Bytes of storage held, which may exceed total_bytes() after a smaller re-create.
    size_t capacity() const { return cap_; }

    float *data() { return static_cast<float *>(buf_); }
    const float *data() const { return static_cast<const float *>(buf_); }
    int8_t *data_i8() { return static_cast<int8_t *>(buf_); }
    const int8_t *data_i8() const { return static_cast<const int8_t *>(buf_); }
    float *channel(int q) { return data() + cstep() * q; }
    const float *channel(int q) const { return data() + cstep() * q; }
    float *row(int y) { return data() + (size_t)w * y; }
    const float *row(int y) const { return data() + (size_t)w * y; }
    void fill(float v)
    {
        float *p = data();
        for (size_t i = 0, n = total(); i < n; i++)
            p[i] = v;
    }

    int dims = 0;
    int w = 0, h = 0, d = 0, c = 0;
    size_t elemsize = 4;

private:
    void *buf_ = nullptr;
    size_t cap_ = 0;
};

} // namespace tnn

#endif
