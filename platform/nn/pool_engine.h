// The computation shared by Pooling and Pooling1D: max or average pooling of every plane of a
// [w, h, c] image, global, adaptive or windowed with the four padding modes.
#ifndef TOVIK_NN_POOL_ENGINE_H
#define TOVIK_NN_POOL_ENGINE_H

#include <cstdint>
#include <string>
#include <vector>

namespace tnn {

struct PoolEngine {
    enum { kMax = 0, kAvg = 1 };
    enum { kPadFull = 0, kPadValid = 1, kPadSameUpper = 2, kPadSameLower = 3 };

    int pooling_type = kMax;
    int kernel_w = 0, kernel_h = 0;
    int stride_w = 1, stride_h = 1;
    int pad_left = 0, pad_right = 0, pad_top = 0, pad_bottom = 0;
    int pad_mode = kPadFull;
    int avgpool_count_include_pad = 0;

    // For the windowed form; "" when the parameters can run.
    std::string check_params() const;
    // Output size of the windowed form for a w x h plane, or false with the reason.
    bool output_size(int w, int h, int *outw, int *outh, std::string *why) const;
    void run_windowed(const float *in, int w, int h, int c, float *out);
    // One value per plane.
    void run_global(const float *in, int w, int h, int c, float *out);
    // The widest window of the adaptive form along a side of n input cells cut into out,
    // for declaring its work.
    static int64_t adaptive_window(int n, int out) { return ((int64_t)n + out - 1) / out + 1; }
    // Each output cell covers rows [floor(h*i/OH), ceil(h*(i+1)/OH)), columns likewise (each
    // range holds at least one cell).
    void run_adaptive(const float *in, int w, int h, int c, int outw, int outh, float *out);

    // The loops the three forms run, and the one the last run took (Layer::paths()).
    static std::vector<const char *> paths();
    const char *path() const { return path_; }

private:
    // One window whose top-left input cell is (y0, x0) (may lie in the padding); rows
    // ky0..ky1 of the kernel are inside the input; (py, px) is the corner in padded
    // coordinates and [cx0, cx1) x [cy0, cy1) the cells an excluding average counts.
    float window(const float *plane, int w, int h, int64_t y0, int64_t x0, int ky0, int ky1,
                 int64_t py, int64_t px, int64_t cx0, int64_t cx1, int64_t cy0, int64_t cy1) const;
    // The padding actually applied (left, right, top, bottom) and the tails of full mode.
    const char *path_ = "";
    std::vector<float> rows_; // one input row reduced over a window's rows
    std::vector<float> cols_; // per output column, input columns an excluding average counts
    std::vector<int> span_;   // per adaptive output column, its first and end input column
    void applied_pad(int w, int h, int *l, int *r, int *t, int *b, int *wtail, int *htail) const;
};

} // namespace tnn

#endif
