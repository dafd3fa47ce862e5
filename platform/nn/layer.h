// One layer of the network runner. A layer is created by its type name (layer_types()),
// reads its parameters and then its weights once at load, may pre-pack its weights, and is
// then a pure function of its bottom blobs.
#ifndef TOVIK_NN_LAYER_H
#define TOVIK_NN_LAYER_H

#include <string>
#include <vector>

#include "platform/nn/limits.h"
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
    // Load-time fusion of a per-channel scale and shift (a BatchNorm: y = scale[c] x +
    // shift[c] on output channel c) into the layer before it, the same way: a layer that can
    // apply it to its output after its own activation takes it over and returns true.
    virtual bool fuse_scale_shift(const std::vector<float> & /*scale*/,
                                  const std::vector<float> & /*shift*/)
    {
        return false;
    }
    // A layer that is exactly such a scale and shift per channel describes itself.
    virtual bool scale_shift_per_channel(std::vector<float> & /*scale*/,
                                         std::vector<float> & /*shift*/) const
    {
        return false;
    }

    // Load-time fusion of a transposition that moves a blob's channels innermost (a
    // convolution's output read as time-major frames). A layer whose output is channel planes
    // ([c][positions]) and that can write the same values channels innermost ([positions][c],
    // the blob's shape unchanged) at no cost of its own returns c, and switches to that when
    // `commit`; others return 0.
    virtual int write_channels_last(bool /*commit*/) { return 0; }
    // A layer that moves the outermost axis innermost takes such an input in place of the
    // planes it expects, its outermost axis `channels` long, and returns true; the default
    // declines.
    virtual bool read_channels_last(int /*channels*/) { return false; }

    // A layer type that runs one of several loops, chosen from its parameters at load and
    // the form of its input, names them all here and the one its last forward ran in path(),
    // so that tests can show every loop reached and profiles can tell them apart.
    virtual std::vector<const char *> paths() const { return {}; }
    virtual const char *path() const { return ""; }

    // Bytes of the work buffers the layer keeps from one inference to the next where padding,
    // strides or kernel sizes let them outgrow its blobs; the network counts them in its memory.
    virtual size_t work_bytes() const { return 0; }

    const std::string &error() const { return error_; }

    // Set by the network before each forward: how much work the inference has left.
    void allow_work(uint64_t ops)
    {
        work_left_ = ops;
        work_done_ = 0;
    }
    // The work the last forward declared through charge().
    uint64_t work_done() const { return work_done_; }

    // Declares, before doing it, work of the product of `factors` multiply-adds (or
    // comparisons); a layer whose loops reduce over kernels, rows or steps calls it once its
    // output shape is known. False, with the reason set, when the inference would exceed
    // kMaxInferenceWork.
    bool charge(std::initializer_list<int64_t> factors)
    {
        uint64_t ops = 0;
        if (!checked_product(factors, work_left_, &ops)) {
            fail(type + ": one inference would need more than " +
                 std::to_string(kMaxInferenceWork) + " multiply-adds (the runner's limit)");
            return false;
        }
        work_left_ -= ops;
        work_done_ += ops;
        return true;
    }

    std::string type;
    unsigned caps = 0; // LayerCaps of its type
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
    uint64_t work_left_ = kMaxInferenceWork;
    uint64_t work_done_ = 0;
};

// What a layer type does beyond reading fp32 blobs and writing new ones. The Net asks these
// flags, never the type names.
enum LayerCaps : unsigned {
    kLayerIsInput = 1u << 0,   // the network's entry: the caller feeds its top; it never runs
    kLayerTakesInt8 = 1u << 1, // its bottoms may be int8 blobs (a requantizing layer's output)
    kLayerInPlace = 1u << 2,   // forward() may be handed its bottom's own Mat as its top (it
                               // reads each value before it writes it): the Net then runs it in
                               // place where nothing else reads its input
    kLayerKeepsOrder = 1u << 3, // its output is its input's elements in the same order: only
                                // the shape changes
};

// One entry of the registry: an ncnn type name, its factory and its capabilities.
struct LayerType {
    const char *name;
    Layer *(*create)();
    unsigned caps;
};

// Every layer type the runner knows, each once (layer_registry.cc).
const std::vector<const LayerType *> &layer_types();
// The registered type of that name, or nullptr.
const LayerType *find_layer_type(const std::string &name);
// Creates a layer by its ncnn type name, with type and caps set, or returns nullptr for an
// unknown type.
Layer *create_layer(const std::string &type);

// A layer file registers its type with one of these lines; the registry's list names the type.
#define TNN_DEFINE_LAYER_CAPS(T, Class, caps)                                                  \
    extern const ::tnn::LayerType layer_type_##T = {                                           \
        #T, []() -> ::tnn::Layer * { return new Class(); }, caps};
#define TNN_DEFINE_LAYER(T, Class) TNN_DEFINE_LAYER_CAPS(T, Class, 0)

} // namespace tnn

#endif
