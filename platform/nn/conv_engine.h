// The computation shared by Convolution, ConvolutionDepthWise and Convolution1D: a grouped 2-D
// convolution over a [w, h, c] image with padding, stride, dilation, fused bias and
// activation, in fp32 or with int8 weights and inputs (exact integer accumulation).
//
// Grouped convolutions with several input channels per group run as one GEMM per group over
// an im2col buffer built for a band of output rows at a time (so the buffer stays in cache);
// one input channel per group (depthwise) runs as a direct loop, which is cheaper than a GEMM
// whose inner dimension is the kernel size.
#ifndef TOVIK_NN_CONV_ENGINE_H
#define TOVIK_NN_CONV_ENGINE_H

#include <string>
#include <vector>

#include "platform/nn/activation.h"
#include "platform/nn/conv_direct.h"
#include "platform/nn/conv_epilogue.h"
#include "platform/nn/conv_int8.h"
#include "platform/nn/layer.h"
#include "platform/nn/mat.h"
#include "platform/nn/modelbin.h"
#include "platform/nn/packed_gemm.h"
#include "platform/nn/paramdict.h"
#include "platform/nn/stream_gemm.h"
#include "platform/nn/winograd.h"

namespace tnn {

struct ConvEngine {
    // Parameters, set by the layer before load().
    int num_output = 0;
    int group = 1;
    int kernel_w = 0, kernel_h = 0;
    int dilation_w = 1, dilation_h = 1;
    int stride_w = 1, stride_h = 1;
    int pad_left = 0, pad_right = 0, pad_top = 0, pad_bottom = 0;
    float pad_value = 0.f;
    int bias_term = 0;
    int weight_data_size = 0;
    bool int8 = false;
    bool requantize = false;      // int8 output blob
    // int8 weight scales in the file: num_output for Convolution, group or 1 for depthwise.
    // Output channel o uses scale o * weight_scale_count / num_output.
    int weight_scale_count = 0;
    Activation act;

    // Reads the parameters the 2-D convolutions share (sizes, pads, bias, weight size, int8
    // switches) and returns int8_scale_term; the layer sets group and weight_scale_count.
    int read_params(const ParamDict &pd);
    // After the layer's own parameters: refuses weights from input blobs, reads the
    // activation and checks everything; "" when the layer can run, else the reason.
    std::string finish_params(const ParamDict &pd);
    // Checks the parameters set above; "" when they can run, else the reason.
    std::string check_params() const;
    // Reads weights, bias and int8 scales in file order and packs them.
    int load(ModelBin &mb, std::string *why);
    // Load-time fusion, after load(): a BatchNorm's scale and shift per output channel, then
    // an activation layer, applied after the layer's own activation. False where the output
    // is not fp32 sums (int8), for a channel count that differs, or out of order.
    bool fuse_scale_shift(const std::vector<float> &scale, const std::vector<float> &shift);
    bool fuse_activation(int type, const std::vector<float> &params);

    // Whether the loop the layer runs stores its output channels innermost
    // ([positions][num_output]) as cheaply as in planes; when `commit`, it does so from now on.
    bool write_channels_last(bool commit);

    // Declares to the layer the work of an input of w x h x c whose output size is valid:
    // the multiply-adds and the padded copy; false (the reason in the layer's error) when the
    // inference would exceed its work limit.
    bool charge(Layer &layer, int w, int h, int c) const;
    // Output size for an input of w x h, or false with the reason. Without `pad` the
    // padding parameters are not applied.
    bool output_size(int w, int h, int *outw, int *outh, std::string *why, bool pad = true) const;
    // in: c planes of w x h, fp32, or int8 when in_int8 (a requantizing producer's output).
    // out: num_output planes of outw x outh, fp32 or int8 (requantize). Without `pad` the
    // input is not padded (a fully connected use of a 1x1 kernel).
    int run(const void *in, bool in_int8, int w, int h, int c, void *out, std::string *why,
            bool pad = true);

    // The 2-D forward of a [w, h, c] blob (2-D and 1-D blobs are one channel) into
    // num_output planes, its work declared to `layer`; "" on success, else the reason.
    std::string forward_planes(const Mat &in, Mat &out, Layer &layer);

    int input_channels() const { return inch_per_group * group; }

    // The loops run() chooses among, and the one the last run took (Layer::paths()).
    static std::vector<const char *> paths();
    const char *path() const { return path_; }
    // Bytes of the work buffers run() keeps for the next call (Layer::work_bytes()).
    size_t work_bytes() const;

private:
    void resolve_pad(int w, int h, int *l, int *r, int *t, int *b, bool pad = true) const;
    void run_gemm(const float *src, int Wp, int Hp, int outw, int outh, float *out_f, int8_t *out_i8);
    void run_packed(const float *src, int Wp, int Hp, int outw, int outh, float *out_f, int8_t *out_i8);
    void run_band(int g, const float *cols, gemm::Index col_stride, gemm::Index nt, size_t n0,
                  size_t plane_out, float *out_f, int8_t *out_i8);
    void run_direct(const float *src, int Wp, int Hp, int outw, int outh, float *out_f, int8_t *out_i8);
    void finish(float *acc, int o, size_t n, size_t off, size_t plane, float *out_f, int8_t *out_i8);
    void finish_int8(const int32_t *sums, int o, size_t n, size_t off, size_t plane, float *out_f,
                     int8_t *out_i8);
    bool run_int8(const void *in, bool in_int8, int w, int h, int c, int l, int r, int t, int b,
                  int outw, int outh, void *out);

    int inch_per_group = 0;
    ConvEpilogue ep_; // act, then what was fused; what every fp32 path applies per channel
    const char *path_ = "";
    bool channels_last_ = false;
    std::vector<float> weight_;  // [num_output][inch/group][kh][kw]; integer values when int8
    std::vector<float> bias_;
    std::vector<float> dequant_; // per output channel: 1 / (bottom_scale * weight_scale)
    float bottom_scale_ = 1.f;
    float top_scale_ = 1.f;

    // Per group, the weights packed once (when the depth allows) as the GEMM's right-hand
    // side, or, for a strided convolution with many output channels, as its left-hand side.
    std::vector<gemm::Buffer> wpacked_;
    std::vector<gemm::PackedRows> wrows_;
    // Per group, for a strided fp32 convolution: the weights packed for the streaming kernel,
    // which holds a tile of output positions in registers for each block of output channels.
    std::vector<StreamGemm> stream_;
    // 3x3 stride-1 fp32 kernels transformed at load, when the channel counts make it pay.
    Winograd43 wino_;
    // 3x3 stride-1 fp32 kernels with few input channels, packed for the direct loop.
    Direct3x3 direct3x3_;
    // Quantized convolutions on exact int8 dot products.
    Int8Conv i8conv_;
    std::vector<int8_t> quant8_;
    std::vector<int8_t> padded8_;
    std::vector<int32_t> sums_;
    gemm::Buffer block_a_;
    gemm::Buffer block_b_;
    gemm::Workspace blocks_;
    std::vector<float> res_;
    std::vector<gemm::Index> koff_;

    std::vector<float> padded_;
    std::vector<float> col_;
    std::vector<float> acc_;
    std::vector<double> acc_wide_;
};

} // namespace tnn

#endif
