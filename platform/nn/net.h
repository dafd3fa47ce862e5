// A network in ncnn's file format: the .param graph, the .bin weights, and single-threaded
// demand-driven execution. Blob buffers live in the Net and are reused by every inference.
#ifndef TOVIK_NN_NET_H
#define TOVIK_NN_NET_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/nn/layer.h"
#include "platform/nn/mat.h"

namespace tnn {

class Net {
public:
    Net() = default;
    ~Net();
    Net(const Net &) = delete;
    Net &operator=(const Net &) = delete;

    // Each returns 0, or -1 with the reason in error(); a failed load leaves the Net empty.
    int load_param(const std::string &path);
    int load_param_text(const char *text, size_t len);
    int load_model(const std::string &path);
    int load_model_data(const uint8_t *data, size_t len);

    // Feeds a blob (normally the top of an Input layer) for the next extractions. Results
    // computed from earlier inputs are dropped.
    int input(const std::string &blob, const Mat &m);
    // input() without the copy: the blob takes m's storage and m gets the blob's former
    // storage, which a caller feeding every inference keeps and refills, so that neither
    // side allocates again.
    int input_swap(const std::string &blob, Mat &m);
    // Computes the blob (running only the layers it depends on) and copies it out as fp32.
    int extract(const std::string &blob, Mat &out);
    // extract() without the copy: the blob itself (fp32, or int8 integers when a requantizing
    // layer made it), valid until the next input, extraction or clear; nullptr on failure.
    const Mat *extract_ref(const std::string &blob);
    // Forgets every fed and computed blob (buffers are kept).
    void clear();
    // Drops the network.
    void release();

    const std::string &error() const { return error_; }
    // The layer type that made the last load_param fail, or empty.
    const std::string &unknown_type() const { return unknown_type_; }

    // Load-time fusion (on by default; set before load_model): an activation layer or a
    // BatchNorm whose input is made by a layer that can apply it itself
    // (Layer::fuse_activation, Layer::fuse_scale_shift), and read by nothing else, is folded
    // into that layer; a layer that can work in place (kLayerInPlace)
    // on an input that nothing else reads, and that the caller does not feed, overwrites it
    // with its output. The blob between them is then not kept:
    // extracting or feeding it fails with a message; load with fusion off to read it. The
    // same holds for the blobs between a convolution and a Permute that moves its channels
    // innermost, which the convolution then writes so itself.
    void set_fusion(bool on) { fusion_ = on; }

    // Per-layer time accounting for benchmarks: when on, every forward adds its wall time in
    // seconds to layer_seconds()[layer index].
    void set_profiling(bool on);
    const std::vector<double> &layer_seconds() const { return layer_seconds_; }
    // The work (multiply-adds of the reducing layers, and every value a layer reads or writes)
    // and the memory (weight file, blobs and the layers' work buffers) the network has used
    // since its last input, as held against the runner's limits.
    uint64_t work() const { return work_; }
    uint64_t memory() const { return weight_bytes_ + blob_bytes_; }

    int find_blob(const std::string &name) const;
    size_t blob_count() const { return blobs_.size(); }
    const std::string &blob_name(int id) const { return blobs_[id].name; }
    // The shape an Input layer declares for its blob (dims 0 when it declares none).
    struct Shape {
        int dims = 0, w = 0, h = 0, d = 0, c = 0;
    };
    Shape declared_shape(const std::string &blob) const;
    size_t layer_count() const { return layers_.size(); }
    const Layer &layer(size_t i) const { return *layers_[i]; }

private:
    struct Blob {
        std::string name;
        int producer = -1;
        bool ready = false; // holds the value of the current inference
        bool fed = false;   // given by the caller
        Shape declared;
        std::string fused; // why the blob is not kept, when fusion removed it
        Mat mat;
        size_t counted = 0; // of mat's storage, the bytes counted in blob_bytes_
    };

    int fail(const std::string &why);
    // The id of a blob that the caller may feed, or -1 (with the reason).
    int feedable(const std::string &blob, const Mat &m);
    // Runs what the blob needs; its id, or -1 (with the reason).
    int compute(const std::string &blob);
    // Marks a fed blob's new value; 0 or -1 when the network's memory passes its limit.
    int fed(int id, const std::string &blob);
    int run_up_to(int blob);
    // Per blob, how many layer inputs name it.
    std::vector<int> reader_counts() const;
    void fuse_into_producers();
    void work_in_place();
    // A layer that moves a blob's channels innermost (Layer::read_channels_last) over the
    // output of a layer that can write it so (Layer::write_channels_last), with only in-place
    // reshapes between: the maker writes the reader's output storage channels innermost, and
    // the reshapes and the reader there only relabel the shape.
    void fuse_channels_last();
    // Every layer that wrote or read the blob's storage uses to_blob's from now on; the blob
    // is not kept, for the reason given.
    void give_storage(int blob, int to_blob, const std::string &why);
    // One inference on zeros of the shapes the Input layers declare, to every blob that no
    // layer reads: a network that cannot run within the limits is refused at load.
    int trial_inference();
    // Adds the values a layer reads or writes to the inference's work; -1 past the limit.
    int charge_elements(const Layer &l, uint64_t elements);
    // Counts the storage a blob or a layer's work buffers gained (or lost) since it was last
    // counted in `counted`, which becomes `bytes`; -1 when the network's memory passes
    // kMaxNetBytes. (who_kind and who name the blob or layer in the message.)
    int account(size_t &counted, size_t bytes, const char *who_kind, const std::string &who);

    std::vector<std::unique_ptr<Layer>> layers_;
    std::vector<Blob> blobs_;
    // Per layer, its bottom and top Mats, built once so that forward allocates nothing.
    std::vector<std::vector<const Mat *>> bottom_ptrs_;
    std::vector<std::vector<Mat *>> top_ptrs_;
    std::vector<uint8_t> needed_;
    std::vector<size_t> work_counted_; // per layer, its work buffers' bytes in blob_bytes_
    bool weights_loaded_ = false;
    uint64_t weight_bytes_ = 0; // the weight file, counted in the network's memory
    uint64_t blob_bytes_ = 0;   // storage held by the blobs and the layers' work buffers
    uint64_t work_ = 0;         // work declared by the layers since the last input
    bool profiling_ = false;
    bool fusion_ = true;
    std::vector<double> layer_seconds_;
    std::string error_;
    std::string unknown_type_;
};

} // namespace tnn

#endif
