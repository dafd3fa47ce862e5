#include <cstring>

#include "layer.h"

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
