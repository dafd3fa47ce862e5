// One layer of the network runner. A layer is created by its type name (layer_registry),
// reads its parameters and then its weights once at load, may pre-pack its weights, and is
// then a pure function of its bottom blobs.
#ifndef TOVIK_NN_LAYER_H
#define TOVIK_NN_LAYER_H

#include <string>
#include <vector>

#include "platform/nn/mat.h"
#include "platform/nn/modelbin.h"
#include "platform/nn/paramdict.h"

namespace tnn {

class Layer {
public:
    virtual ~Layer() = default;

    // 0 on success; -1 with a reason in error() for values the layer cannot run with.
    virtual int load_param(const ParamDict &) { return 0; }
    // Reads the layer's weight buffers in file order; 0, or -1 when they cannot be read.
    virtual int load_model(ModelBin &) { return 0; }
    // Computes tops from bottoms. tops[i] keeps its storage between calls: re-create it with
    // create(...) (which reuses memory that fits). 0, or -1 with a reason in error().
    virtual int forward(const std::vector<const Mat *> &bottoms, std::vector<Mat *> &tops) = 0;

    // Load-time fusion of an activation layer into the layer before it. A layer that can
    // apply activation `type` (ncnn's activation_type numbering: 1 relu, 2 leaky relu with
    // params {slope}, 3 clip {min, max}, 4 sigmoid, 5 mish, 6 hardswish {alpha, beta}) to its
    // own output takes it over and returns true; the default declines.
    virtual bool fuse_activation(int /*type*/, const std::vector<float> & /*params*/)
    {
        return false;
    }
    // An element-wise layer that is exactly such an activation describes itself; others
    // return false.
    virtual bool activation(int & /*type*/, std::vector<float> & /*params*/) const
    {
        return false;
    }

    // A layer whose forward can be given the same Mat as its bottom and its top (it reads each
    // value before it writes it) says so; the network then runs it in place where nothing else
    // reads its input.
    virtual bool can_work_in_place() const { return false; }

    const std::string &error() const { return error_; }

    std::string type;
    std::string name;
    std::vector<int> bottoms; // blob ids
    std::vector<int> tops;

protected:
    int fail(const std::string &why)
    {
        error_ = why;
        return -1;
    }

private:
    std::string error_;
};

// Creates a layer by its ncnn type name, or returns nullptr for an unknown type.
Layer *create_layer(const std::string &type);

#define TNN_DECLARE_LAYER(T) ::tnn::Layer *create_layer_##T();
#define TNN_DEFINE_LAYER(T, Class) \
    ::tnn::Layer *create_layer_##T() { return new Class(); }

} // namespace tnn

#endif
