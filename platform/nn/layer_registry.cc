#include <cstring>

#include "platform/nn/layer.h"

namespace tnn {

// Core and simple layers
// (add TNN_DECLARE_LAYER lines here and entries in kLayers below, in the same section)
TNN_DECLARE_LAYER(Input)
TNN_DECLARE_LAYER(Split)
TNN_DECLARE_LAYER(Noop)
TNN_DECLARE_LAYER(Dropout)
TNN_DECLARE_LAYER(MemoryData)
TNN_DECLARE_LAYER(ReLU)
TNN_DECLARE_LAYER(Clip)
TNN_DECLARE_LAYER(Sigmoid)
TNN_DECLARE_LAYER(TanH)
TNN_DECLARE_LAYER(Swish)
TNN_DECLARE_LAYER(HardSwish)
TNN_DECLARE_LAYER(HardSigmoid)
TNN_DECLARE_LAYER(BatchNorm)
TNN_DECLARE_LAYER(Scale)
TNN_DECLARE_LAYER(Softmax)

// Convolution family and pooling
TNN_DECLARE_LAYER(Convolution)
TNN_DECLARE_LAYER(ConvolutionDepthWise)
TNN_DECLARE_LAYER(Convolution1D)
TNN_DECLARE_LAYER(Deconvolution)
TNN_DECLARE_LAYER(InnerProduct)
TNN_DECLARE_LAYER(Pooling)
TNN_DECLARE_LAYER(Pooling1D)

// Element-wise, shape and sequence layers
TNN_DECLARE_LAYER(Reshape)
TNN_DECLARE_LAYER(Permute)
TNN_DECLARE_LAYER(Flatten)
TNN_DECLARE_LAYER(Concat)
TNN_DECLARE_LAYER(Slice)
TNN_DECLARE_LAYER(Crop)
TNN_DECLARE_LAYER(Padding)
TNN_DECLARE_LAYER(Eltwise)
TNN_DECLARE_LAYER(BinaryOp)
TNN_DECLARE_LAYER(UnaryOp)
TNN_DECLARE_LAYER(Squeeze)
TNN_DECLARE_LAYER(ExpandDims)
TNN_DECLARE_LAYER(LSTM)
TNN_DECLARE_LAYER(GRU)
TNN_DECLARE_LAYER(LayerNorm)
TNN_DECLARE_LAYER(GELU)
TNN_DECLARE_LAYER(MatMul)
TNN_DECLARE_LAYER(Gemm)
TNN_DECLARE_LAYER(PReLU)
TNN_DECLARE_LAYER(Mish)
TNN_DECLARE_LAYER(ELU)

namespace {
struct Entry {
    const char *name;
    Layer *(*create)();
};
const Entry kLayers[] = {
    // Core and simple layers
    {"Input", create_layer_Input},
    {"Split", create_layer_Split},
    {"Noop", create_layer_Noop},
    {"Dropout", create_layer_Dropout},
    {"MemoryData", create_layer_MemoryData},
    {"ReLU", create_layer_ReLU},
    {"Clip", create_layer_Clip},
    {"Sigmoid", create_layer_Sigmoid},
    {"TanH", create_layer_TanH},
    {"Swish", create_layer_Swish},
    {"HardSwish", create_layer_HardSwish},
    {"HardSigmoid", create_layer_HardSigmoid},
    {"BatchNorm", create_layer_BatchNorm},
    {"Scale", create_layer_Scale},
    {"Softmax", create_layer_Softmax},

    // Convolution family and pooling
    {"Convolution", create_layer_Convolution},
    {"ConvolutionDepthWise", create_layer_ConvolutionDepthWise},
    {"Convolution1D", create_layer_Convolution1D},
    {"Deconvolution", create_layer_Deconvolution},
    {"InnerProduct", create_layer_InnerProduct},
    {"Pooling", create_layer_Pooling},
    {"Pooling1D", create_layer_Pooling1D},

    // Element-wise, shape and sequence layers
    {"Reshape", create_layer_Reshape},
    {"Permute", create_layer_Permute},
    {"Flatten", create_layer_Flatten},
    {"Concat", create_layer_Concat},
    {"Slice", create_layer_Slice},
    {"Crop", create_layer_Crop},
    {"Padding", create_layer_Padding},
    {"Eltwise", create_layer_Eltwise},
    {"BinaryOp", create_layer_BinaryOp},
    {"UnaryOp", create_layer_UnaryOp},
    {"Squeeze", create_layer_Squeeze},
    {"ExpandDims", create_layer_ExpandDims},
    {"LSTM", create_layer_LSTM},
    {"GRU", create_layer_GRU},
    {"LayerNorm", create_layer_LayerNorm},
    {"GELU", create_layer_GELU},
    {"MatMul", create_layer_MatMul},
    {"Gemm", create_layer_Gemm},
    {"PReLU", create_layer_PReLU},
    {"Mish", create_layer_Mish},
    {"ELU", create_layer_ELU},

    {nullptr, nullptr}};
} // namespace

Layer *create_layer(const std::string &type)
{
    for (const Entry *e = kLayers; e->name; e++)
        if (type == e->name)
            return e->create();
    return nullptr;
}

} // namespace tnn
