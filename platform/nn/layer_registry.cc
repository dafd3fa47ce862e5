#include <cstring>

#include "layer.h"

namespace tnn {

// Core and simple layers
// (add TNN_DECLARE_LAYER lines here and entries in kLayers below, in the same section)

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
