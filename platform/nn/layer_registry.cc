#include "platform/nn/layer.h"

namespace tnn {

// The one list of layer types. Each layer file defines its entry (TNN_DEFINE_LAYER); a file
// whose type is missing here is not linked in, and the registry test names it.
#define TNN_LAYER_LIST(X)                                                                      \
    /* Core and simple layers */                                                               \
    X(Input) X(Split) X(Noop) X(Dropout) X(MemoryData) X(ReLU) X(Clip) X(Sigmoid) X(TanH)      \
    X(Swish) X(HardSwish) X(HardSigmoid) X(BatchNorm) X(Scale) X(Softmax)                      \
    /* Convolution family and pooling */                                                       \
    X(Convolution) X(ConvolutionDepthWise) X(Convolution1D) X(Deconvolution) X(InnerProduct)   \
    X(Pooling) X(Pooling1D)                                                                    \
    /* Element-wise, shape and sequence layers */                                              \
    X(Reshape) X(Permute) X(Flatten) X(Concat) X(Slice) X(Crop) X(Padding) X(Eltwise)          \
    X(BinaryOp) X(UnaryOp) X(Squeeze) X(ExpandDims) X(LSTM) X(GRU) X(LayerNorm) X(GELU)         \
    X(MatMul) X(Gemm) X(PReLU) X(Mish) X(ELU)

#define TNN_DECLARE_TYPE(T) extern const LayerType layer_type_##T;
TNN_LAYER_LIST(TNN_DECLARE_TYPE)
#undef TNN_DECLARE_TYPE

const std::vector<const LayerType *> &layer_types()
{
#define TNN_TYPE_ENTRY(T) &layer_type_##T,
    static const std::vector<const LayerType *> types = {TNN_LAYER_LIST(TNN_TYPE_ENTRY)};
#undef TNN_TYPE_ENTRY
    return types;
}

const LayerType *find_layer_type(const std::string &name)
{
    for (const LayerType *t : layer_types())
        if (name == t->name)
            return t;
    return nullptr;
}

Layer *create_layer(const std::string &type)
{
    const LayerType *t = find_layer_type(type);
    if (!t)
        return nullptr;
    Layer *layer = t->create();
    layer->type = type;
    layer->caps = t->caps;
    return layer;
}

} // namespace tnn
