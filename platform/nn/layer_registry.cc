#include <cstring>

#include "layer.h"

namespace tnn {

// Core and simple layers
// (add TNN_DECLARE_LAYER lines here and entries in kLayers below, in the same section)

// Convolution family and pooling

// Element-wise, shape and sequence layers

namespace {
struct Entry {
    const char *name;
    Layer *(*create)();
};
const Entry kLayers[] = {
    // Core and simple layers

    // Convolution family and pooling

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
