/*
 * Loads a network from a text graph and a weight file, then runs it on demand. load_param_text
 * parses each layer line into layers and named blobs, resolving each bottom to a blob that already
 * exists, and builds per-layer lists of Mat pointers. load_model_data gives every layer its
 * weights from one DataModelBin, may apply fusions that redirect those pointers, and runs a trial
 * inference on zeros. input and input_swap mark fed blobs. compute and extract run only the layers
 * a requested blob depends on, charging the values read and written and the bytes held against the
 * work and memory limits. The param text must be loaded before the weights, and fusion must be set
 * before load_model.
 */
#include "platform/nn/net.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <unordered_map>

#if defined(__SSE__)
#include <xmmintrin.h>
#endif

#include "platform/nn/modelbin_data.h"
#include "platform/nn/paramdict_text.h"

namespace tnn {

namespace {

const int kMagic = 7767517;
// Nothing but a hostile file asks for more; the limit keeps a bad count from exhausting memory
// before the text runs out.
const int kMaxCount = 1 << 24;

// Reads a whole file of at most kMaxNetBytes; "" or the reason.
std::string read_file(const std::string &path, std::vector<uint8_t> &out)
{
    FILE *f = std::fopen(path.c_str(), "rb");
    if (!f)
        return "cannot read " + path;
    out.clear();
    const std::string too_large =
        path + " is larger than the limit of the whole network (" + mib(kMaxNetBytes) + ")";
    // A file that says its size is refused or sized at once; others are read until the limit.
    if (std::fseek(f, 0, SEEK_END) == 0) {
        // ftell gives -1 when it cannot tell, so only a positive size is refused or reserved;
        // otherwise the loop below enforces the limit.
        const long size = std::ftell(f);
        if (size > 0 && (uint64_t)size > kMaxNetBytes) {
            std::fclose(f);
            return too_large;
        }
        if (size > 0)
            out.reserve((size_t)size);
        // Seeking to the end left the position there; without the rewind the reads would find
        // nothing.
        std::rewind(f);
    }
    uint8_t buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
        // A network file never needs more than the whole network may hold.
        if (out.size() + n > kMaxNetBytes) {
            std::fclose(f);
            out.clear();
            return too_large;
        }
        out.insert(out.end(), buf, buf + n);
    }
    // fread returns 0 both at the end and on an error; ferror tells the two apart.
    bool ok = !std::ferror(f);
    std::fclose(f);
    return ok ? "" : "cannot read " + path;
}

// Denormals are flushed to zero while the network runs, as ncnn does by default: no result
// depends on them, and denormal arithmetic is many times slower on x86. The caller's floating-
// point mode is restored afterwards.
class FlushDenormals {
public:
#if defined(__SSE__)
    FlushDenormals() : saved_(_mm_getcsr()) { _mm_setcsr(saved_ | 0x8040); } // FTZ | DAZ
    ~FlushDenormals() { _mm_setcsr(saved_); }

private:
    // Exists only with SSE; elsewhere the guard is an empty object and changes nothing.
    unsigned saved_;
#endif
};

} // namespace

Net::~Net() = default;

int Net::fail(const std::string &why)
{
    // Returns -1 so that callers can write return fail(...).
    error_ = why;
    return -1;
}

void Net::release()
{
    // error_ and unknown_type_ are left as they are, so a reason set just before or after a
    // release survives it.
    layers_.clear();
    blobs_.clear();
    bottom_ptrs_.clear();
    top_ptrs_.clear();
    needed_.clear();
    work_counted_.clear();
    weights_loaded_ = false;
    weight_bytes_ = blob_bytes_ = work_ = 0;
}

int Net::load_param(const std::string &path)
{
    std::vector<uint8_t> text;
    const std::string why = read_file(path, text);
    if (!why.empty()) {
        // Read errors also empty the network, as every other failed load_param does.
        release();
        unknown_type_.clear();
        return fail(why);
    }
    // The text need not end in a zero byte; its length is passed.
    int rc = load_param_text(reinterpret_cast<const char *>(text.data()), text.size());
    if (rc != 0)
        error_ = path + ": " + error_;
    return rc;
}

int Net::load_param_text(const char *text, size_t len)
{
    // Every parse starts from an empty network, so a second call replaces the first.
    release();
    unknown_type_.clear();
    TextCursor cur(text, len);
    int magic = 0;
    if (!cur.integer(magic) || magic != kMagic)
        return fail("not an ncnn param file (magic 7767517 expected on line 1)");
    int layer_count = 0, blob_count = 0;
    if (!cur.integer(layer_count) || !cur.integer(blob_count) || layer_count <= 0 ||
        blob_count <= 0 || layer_count > kMaxCount || blob_count > kMaxCount) {
        release();
        return fail("line " + std::to_string(cur.line()) +
                    ": bad layer and blob counts (two positive integers expected)");
    }

    // Top names are refused when already known, so each name maps to exactly one blob.
    std::unordered_map<std::string, int> by_name; // first blob of each name
    std::string err;
    for (int li = 0; li < layer_count; li++) {
        std::string type, name;
        cur.skip_space();
        // Taken after skipping space, so messages point at the layer's own line.
        const int line = cur.line();
        const std::string at = "line " + std::to_string(line) + ": ";
        int nb = 0, nt = 0;
        if (!cur.token(type)) {
            release();
            return fail(at + "the file ends after " + std::to_string(li) + " of " +
                        std::to_string(layer_count) + " layers");
        }
        if (!cur.token(name) || !cur.integer(nb) || !cur.integer(nt) || nb < 0 || nt < 0 ||
            nb > kMaxCount || nt > kMaxCount) {
            release();
            return fail(at + "malformed layer line (type, name, bottom and top counts expected)");
        }
        if (type.size() > 255 || name.size() > 255) {
            release();
            return fail(at + "layer type or name longer than 255 characters");
        }
        std::unique_ptr<Layer> layer(create_layer(type));
        if (!layer) {
            unknown_type_ = type;
            release();
            return fail(at + "unknown layer type '" + type + "'");
        }
        layer->name = name;
        for (int i = 0; i < nb; i++) {
            std::string bn;
            if (!cur.token(bn)) {
                release();
                return fail(at + "missing bottom blob name");
            }
            // A known name reuses that blob. An unknown bottom becomes a new blob with no
            // producer, which must be fed before anything that reads it can run.
            auto it = by_name.find(bn);
            if (it != by_name.end()) {
                layer->bottoms.push_back(it->second);
            } else {
                if ((int)blobs_.size() >= blob_count) {
                    release();
                    return fail(at + "more blobs than the declared " +
                                std::to_string(blob_count));
                }
                Blob b;
                b.name = bn;
                by_name.emplace(bn, (int)blobs_.size());
                layer->bottoms.push_back((int)blobs_.size());
                blobs_.push_back(std::move(b));
            }
        }
        for (int i = 0; i < nt; i++) {
            std::string tn;
            if (!cur.token(tn)) {
                release();
                return fail(at + "missing top blob name");
            }
            // A known name here is either another layer's top or an earlier bottom that this layer
            // would now produce after it is read.
            if (by_name.count(tn)) {
                release();
                return fail(at + "blob '" + tn + "' is produced twice or used before it is made");
            }
            if ((int)blobs_.size() >= blob_count) {
                release();
                return fail(at + "more blobs than the declared " + std::to_string(blob_count));
            }
            Blob b;
            b.name = tn;
            // li is also the layer's index in layers_, because layers are appended in order and
            // any failure returns at once.
            b.producer = li;
            by_name.emplace(tn, (int)blobs_.size());
            layer->tops.push_back((int)blobs_.size());
            blobs_.push_back(std::move(b));
        }
        ParamDict pd;
        if (cur.read_params(pd, err) != 0) {
            release();
            return fail(at + err);
        }
        if ((layer->caps & kLayerIsInput) && nt > 0) {
            Shape &sh = blobs_[layer->tops[0]].declared;
            // Parameters 0, 1, 11 and 2 give w, h, d and c. With w 224, h 224, d 0 and c 3, dims
            // is 3 and d becomes 1. Any other combination leaves dims 0, meaning no declared
            // shape.
            sh.w = pd.get(0, 0), sh.h = pd.get(1, 0), sh.d = pd.get(11, 0), sh.c = pd.get(2, 0);
            if (sh.w > 0 && sh.h == 0 && sh.d == 0 && sh.c == 0)
                sh.dims = 1;
            else if (sh.w > 0 && sh.h > 0 && sh.d == 0 && sh.c == 0)
                sh.dims = 2;
            else if (sh.w > 0 && sh.h > 0 && sh.d == 0 && sh.c > 0)
                sh.dims = 3;
            else if (sh.w > 0 && sh.h > 0 && sh.d > 0 && sh.c > 0)
                sh.dims = 4;
            if (sh.dims < 2)
                sh.h = 1;
            if (sh.dims < 4)
                sh.d = 1;
            if (sh.dims < 3)
                sh.c = 1;
        }
        const int rc = layer->load_param(pd);
        // A float where an integer belongs comes first: the layer's own complaint would be
        // about the bits it was handed, not about what the file says.
        if (pd.misread_int() >= 0 || rc != 0) {
            std::string why = pd.misread_int() >= 0
                                  ? "parameter " + std::to_string(pd.misread_int()) +
                                        " is an integer but is written as a float"
                                  : layer->error();
            release();
            return fail(at + "layer '" + name + "' (" + type + "): " + why);
        }
        layers_.push_back(std::move(layer));
    }
    // Any text beyond the declared layer count is refused.
    if (cur.skip_space()) {
        release();
        return fail("line " + std::to_string(cur.line()) + ": text after the last of the " +
                    std::to_string(layer_count) + " layers");
    }

    // Pointers are taken only now, because blobs_ grew while parsing and a reallocation would have
    // left earlier pointers dangling.
    bottom_ptrs_.resize(layers_.size());
    top_ptrs_.resize(layers_.size());
    for (size_t i = 0; i < layers_.size(); i++) {
        for (int b : layers_[i]->bottoms)
            bottom_ptrs_[i].push_back(&blobs_[b].mat);
        for (int t : layers_[i]->tops)
            top_ptrs_[i].push_back(&blobs_[t].mat);
    }
    needed_.assign(layers_.size(), 0);
    work_counted_.assign(layers_.size(), 0);
    return 0;
}

int Net::load_model(const std::string &path)
{
    std::vector<uint8_t> data;
    const std::string why = read_file(path, data);
    if (!why.empty())
        return fail(why);
    int rc = load_model_data(data.data(), data.size());
    if (rc != 0)
        error_ = path + ": " + error_;
    return rc;
}

int Net::load_model_data(const uint8_t *data, size_t len)
{
    // Cleared first, so compute refuses to run after any failure below.
    weights_loaded_ = false;
    if (layers_.empty())
        return fail("no network: load the param file first");
    if (len > kMaxNetBytes) {
        release();
        return fail("the weight file of " + std::to_string(len) +
                    " bytes exceeds the limit of the whole network (" + mib(kMaxNetBytes) + ")");
    }
    // One reader is shared in layer order, so each layer consumes the buffers that follow the
    // previous layer's.
    DataModelBin mb(data, len);
    for (auto &l : layers_) {
        if (l->load_model(mb) != 0) {
            // The layer's own reason is preferred; a short file leaves it empty, and the reader's
            // reason is used.
            std::string why = l->error().empty() ? mb.reason() : l->error();
            std::string msg = "layer '" + l->name + "' (" + l->type + "): " + why;
            release();
            return fail(msg);
        }
    }
    // Each pass recounts readers. work_in_place skips blobs that fuse_into_producers has already
    // dropped.
    if (fusion_) {
        fuse_into_producers();
        work_in_place();
        fuse_channels_last();
    }
    weights_loaded_ = true;
    // Set before the trial, so the trial's memory accounting includes the weight file.
    weight_bytes_ = len;
    if (trial_inference() != 0) {
        std::string msg = error_;
        release();
        return fail(msg);
    }
    return 0;
}

std::vector<int> Net::reader_counts() const
{
    // A layer that lists one blob twice counts as two readers.
    std::vector<int> readers(blobs_.size(), 0);
    for (const auto &l : layers_)
        for (int b : l->bottoms)
            readers[b]++;
    return readers;
}

int Net::trial_inference()
{
    const std::vector<int> readers = reader_counts();
    for (const auto &l : layers_) {
        // Only layers whose type is the string "Input" are fed zeros.
        if (l->type != "Input" || l->tops.empty())
            continue;
        const Shape &s = blobs_[l->tops[0]].declared;
        // Without a declared shape the sizes are known only at the first inference, which
        // checks the same limits.
        if (s.dims == 0)
            return 0;
        Mat zeros;
        if (!zeros.create_shape(s.dims, s.w, s.h, s.d, s.c, 4))
            return fail("layer '" + l->name + "' (Input): the declared shape " +
                        std::to_string(s.w) + "x" + std::to_string(s.h) + "x" +
                        std::to_string(s.d) + "x" + std::to_string(s.c) +
                        " exceeds the limit of one blob (" + mib(kMaxBlobBytes) + ")");
        zeros.fill(0.f);
        if (input(blobs_[l->tops[0]].name, zeros) != 0)
            return -1;
    }
    FlushDenormals ftz;
    for (size_t t = 0; t < blobs_.size(); t++) {
        // The blobs that nothing reads but some layer makes are the network's outputs. run_up_to
        // skips ready blobs, so layers shared by several outputs run once.
        if (readers[t] == 0 && blobs_[t].producer >= 0 && run_up_to((int)t) != 0)
            return -1;
    }
    // Forgets the trial's values but keeps its buffers, whose bytes stay counted.
    clear();
    return 0;
}

int Net::charge_elements(const Layer &l, uint64_t elements)
{
    // Written as a subtraction, so a huge element count cannot wrap the sum.
    if (elements > kMaxInferenceWork - work_)
        return fail("layer '" + l.name + "' (" + l.type + "): one inference would need more than " +
                    std::to_string(kMaxInferenceWork) +
                    " multiply-adds (the runner's limit), counting every value read and written");
    work_ += elements;
    return 0;
}

int Net::account(size_t &counted, size_t bytes, const char *who_kind, const std::string &who)
{
    // Only the change is applied: counted 100 and bytes 160 add 60, and a later 40 removes 120.
    // counted is updated even when the limit is passed.
    blob_bytes_ = blob_bytes_ - counted + bytes;
    counted = bytes;
    if (weight_bytes_ + blob_bytes_ <= kMaxNetBytes)
        return 0;
    // Messages are built only here: a forward that passes allocates nothing.
    return fail(std::string(who_kind) + "'" + who +
                "': the network's weights, blobs and work buffers need " +
                std::to_string(weight_bytes_ + blob_bytes_) + " bytes, more than the limit of " +
                mib(kMaxNetBytes));
}

void Net::fuse_into_producers()
{
    const std::vector<int> readers = reader_counts();
    int type;
    std::vector<float> params, scale, shift;
    // In layer order, so that a BatchNorm is folded into its convolution before the
    // activation after it, which then finds the convolution as its producer.
    for (auto &a : layers_) {
        if (a->bottoms.size() != 1 || a->tops.size() != 1)
            continue;
        // A per-channel scale and shift is tried before an activation.
        const bool affine = a->scale_shift_per_channel(scale, shift);
        if (!affine && !a->activation(type, params))
            continue;
        const int b = a->bottoms[0], t = a->tops[0];
        const int p = blobs_[b].producer;
        // Fuses only when the input comes from a layer with a single top, no other layer reads it,
        // and that producer accepts.
        if (p < 0 || readers[b] != 1 || layers_[p]->tops.size() != 1 ||
            !(affine ? layers_[p]->fuse_scale_shift(scale, shift)
                     : layers_[p]->fuse_activation(type, params)))
            continue;
        // The producer now writes the layer's output; the layer produces nothing and so never
        // runs.
        layers_[p]->tops[0] = t;
        top_ptrs_[p][0] = &blobs_[t].mat;
        blobs_[t].producer = p;
        // The emptied layer has no tops, so run_up_to never marks it needed.
        blobs_[b].producer = -1;
        blobs_[b].fused = "layer '" + a->name + "' (" + a->type + ") was fused into '" +
                          layers_[p]->name + "'";
        blobs_[b].mat.release();
        a->bottoms.clear();
        a->tops.clear();
        // The difference of the two addresses is the layer's index.
        bottom_ptrs_[&a - &layers_[0]].clear();
        top_ptrs_[&a - &layers_[0]].clear();
    }
}

void Net::work_in_place()
{
    const std::vector<int> readers = reader_counts();
    for (auto &l : layers_) {
        if (l->bottoms.size() != 1 || l->tops.size() != 1 || !(l->caps & kLayerInPlace))
            continue;
        const int b = l->bottoms[0], t = l->tops[0];
        const int p = blobs_[b].producer;
        // A blob made by an Input layer, or one already dropped by fusion, is left alone.
        if (p < 0 || readers[b] != 1 || (layers_[p]->caps & kLayerIsInput) ||
            !blobs_[b].fused.empty())
            continue;
        // Whatever wrote or read the input's storage (its producer, this layer, and earlier
        // layers working in place on it) now uses the output's.
        give_storage(b, t, "layer '" + l->name + "' (" + l->type + ") works in place on it");
    }
}

void Net::give_storage(int blob, int to_blob, const std::string &why)
{
    const Mat *from = &blobs_[blob].mat;
    Mat *to = &blobs_[to_blob].mat;
    // Chains compose. For A makes x, L1 x→y in place, then L2 y→z in place: first every pointer to
    // x moves to y, then every pointer to y, including A's, moves to z.
    for (auto &ptrs : bottom_ptrs_)
        for (const Mat *&m : ptrs)
            if (m == from)
                m = to;
    for (auto &ptrs : top_ptrs_)
        for (Mat *&m : ptrs)
            if (m == from)
                m = to;
    blobs_[blob].fused = why;
    blobs_[blob].mat.release();
}

void Net::fuse_channels_last()
{
    const std::vector<int> readers = reader_counts();
    // A link in the chain must have both capabilities, not just one.
    const unsigned reshapes = kLayerKeepsOrder | kLayerInPlace;
    for (auto &reader : layers_) {
        if (reader->bottoms.size() != 1 || reader->tops.size() != 1)
            continue;
        // Up from its input through layers that only reshape in place to the layer that
        // makes the values, every blob on the way read by the next layer alone.
        std::vector<int> chain;
        int b = reader->bottoms[0], maker = -1;
        for (;;) {
            const int p = blobs_[b].producer;
            // The walk stops at a blob with no producer or with more than one reader; then maker
            // stays -1.
            if (p < 0 || readers[b] != 1)
                break;
            chain.push_back(b);
            const Layer &l = *layers_[p];
            if ((l.caps & reshapes) != reshapes || l.bottoms.size() != 1 || l.tops.size() != 1) {
                // A layer with several tops cannot be the maker.
                maker = l.tops.size() == 1 ? p : -1;
                break;
            }
            b = l.bottoms[0];
        }
        if (maker < 0)
            continue;
        // Asked first with false; only after the reader accepts the channel count is it called
        // with true.
        const int channels = layers_[maker]->write_channels_last(false);
        if (channels <= 0 || !reader->read_channels_last(channels))
            continue;
        layers_[maker]->write_channels_last(true);
        // The maker, the reshapes and the reader now share the reader's output storage.
        for (int c : chain)
            give_storage(c, reader->tops[0],
                         "layer '" + layers_[maker]->name + "' (" + layers_[maker]->type +
                             ") writes it channels innermost for '" + reader->name + "' (" +
                             reader->type + ")");
    }
}

int Net::find_blob(const std::string &name) const
{
    // Linear scan; names are unique, so the first match is the only one.
    for (size_t i = 0; i < blobs_.size(); i++)
        if (blobs_[i].name == name)
            return (int)i;
    return -1;
}

void Net::set_profiling(bool on)
{
    profiling_ = on;
    // Sized to the current layer count, so it should be called after load_param.
    layer_seconds_.assign(layers_.size(), 0.0);
}

Net::Shape Net::declared_shape(const std::string &blob) const
{
    int id = find_blob(blob);
    return id < 0 ? Shape() : blobs_[id].declared;
}

void Net::clear()
{
    for (auto &b : blobs_)
        b.ready = b.fed = false;
    work_ = 0;
}

int Net::feedable(const std::string &blob, const Mat &m)
{
    int id = find_blob(blob);
    if (id < 0)
        return fail("no blob named '" + blob + "'");
    if (!blobs_[id].fused.empty())
        return fail("blob '" + blob + "' is not kept: " + blobs_[id].fused);
    if (m.empty())
        return fail("empty input for blob '" + blob + "'");
    return id;
}

int Net::fed(int id, const std::string &blob)
{
    Blob &b = blobs_[id];
    if (account(b.counted, b.mat.capacity(), "input blob ", blob) != 0)
        return -1;
    // Unfed blobs lose their values, so results from earlier inputs are recomputed; other fed
    // blobs stay ready.
    for (auto &o : blobs_)
        if (!o.fed)
            o.ready = false;
    b.fed = b.ready = true;
    // Each new input starts a fresh work budget.
    work_ = 0;
    return 0;
}

int Net::input(const std::string &blob, const Mat &m)
{
    const int id = feedable(blob, m);
    if (id < 0)
        return -1;
    Blob &b = blobs_[id];
    b.mat = m;
    // A total differing from m's afterwards is taken as a failed allocation.
    if (b.mat.total() != m.total())
        return fail("out of memory for blob '" + blob + "'");
    return fed(id, blob);
}

int Net::input_swap(const std::string &blob, Mat &m)
{
    const int id = feedable(blob, m);
    if (id < 0)
        return -1;
    blobs_[id].mat.swap(m);
    return fed(id, blob);
}

int Net::run_up_to(int blob)
{
    // A fed or already computed blob needs no work.
    if (blobs_[blob].ready)
        return 0;
    if (blobs_[blob].producer < 0)
        return fail("blob '" + blobs_[blob].name + "' has no data: no layer makes it and it was not fed");
    // Producers always come before their consumers in layer order (bottoms are resolved to
    // blobs that exist when the line is read), so one backward sweep finds every layer needed
    // and one forward sweep runs them.
    int last = blobs_[blob].producer;
    // needed_ is reused between calls, so nothing is allocated here.
    std::fill(needed_.begin(), needed_.end(), 0);
    needed_[last] = 1;
    // Only layers up to last can be needed, since producers precede consumers. Each needed layer
    // marks the producers of its unready inputs.
    for (int li = last; li >= 0; li--) {
        if (!needed_[li])
            continue;
        for (int b : layers_[li]->bottoms) {
            const Blob &bb = blobs_[b];
            if (bb.ready)
                continue;
            if (bb.producer < 0)
                return fail("layer '" + layers_[li]->name + "' needs blob '" + bb.name +
                            "', which was not fed");
            needed_[bb.producer] = 1;
        }
    }
    for (int li = 0; li <= last; li++) {
        if (!needed_[li])
            continue;
        Layer &l = *layers_[li];
        // Reaching an Input layer here means its blob was never fed.
        if ((l.caps & kLayerIsInput) && !l.tops.empty())
            return fail("input blob '" + blobs_[l.tops[0]].name + "' was not fed");
        bool all_ready = true;
        for (int t : l.tops)
            all_ready = all_ready && blobs_[t].ready;
        // Skips a multi-top layer already run for one of its other tops.
        if (all_ready)
            continue;
        for (size_t i = 0; i < l.bottoms.size(); i++) {
            const Mat &m = *bottom_ptrs_[li][i];
            if (m.empty())
                return fail("layer '" + l.name + "' (" + l.type + "): input blob '" +
                            blobs_[l.bottoms[i]].name + "' is empty");
            // An element size other than 4 is int8; only layers that declare they take int8 accept
            // it.
            if (m.elemsize != 4 && !(l.caps & kLayerTakesInt8))
                return fail("layer '" + l.name + "' (" + l.type + "): cannot take the int8 blob '" +
                            blobs_[l.bottoms[i]].name + "'");
        }
        std::chrono::steady_clock::time_point t0;
        if (profiling_)
            t0 = std::chrono::steady_clock::now();
        // Every layer reads its inputs and writes its outputs: that is the work of the
        // element-wise layers, which declare none of their own. The memory limits alone do not
        // bound it: one blob may be read by any number of layers (or listed many times as the
        // input of one), and a chain of layers working in place needs no new memory.
        uint64_t elements = 0;
        // Inputs are charged before forward and outputs after, so a layer that would overflow the
        // budget on reading never runs.
        for (const Mat *m : bottom_ptrs_[li])
            elements += m->total();
        if (charge_elements(l, elements) != 0)
            return -1;
        // The layer may use only the budget left after its inputs.
        l.allow_work(kMaxInferenceWork - work_);
        // Reset before forward, so a nonzero value afterwards came from this layer's allocations.
        mat_refused_bytes = 0;
        if (l.forward(bottom_ptrs_[li], top_ptrs_[li]) != 0) {
            if (mat_refused_bytes != 0)
                return fail("layer '" + l.name + "' (" + l.type + "): a blob of " + std::to_string(mat_refused_bytes) +
                            " bytes exceeds the limit of one blob (" + mib(kMaxBlobBytes) + ")");
            return fail("layer '" + l.name + "' (" + l.type + "): " + l.error());
        }
        if (profiling_)
            layer_seconds_[li] +=
                std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        work_ += l.work_done();
        elements = 0;
        for (const Mat *m : top_ptrs_[li])
            elements += m->total();
        if (charge_elements(l, elements) != 0)
            return -1;
        for (int t : l.tops) {
            // Each top's capacity is recounted, since a forward may have grown or shrunk it.
            if (account(blobs_[t].counted, blobs_[t].mat.capacity(), "layer ", l.name) != 0)
                return -1;
            blobs_[t].ready = true;
        }
        if (account(work_counted_[li], l.work_bytes(), "layer ", l.name) != 0)
            return -1;
    }
    return 0;
}

int Net::compute(const std::string &blob)
{
    int id = find_blob(blob);
    if (id < 0)
        return fail("no blob named '" + blob + "'");
    if (!weights_loaded_)
        return fail("the network's weights are not loaded");
    if (!blobs_[id].fused.empty())
        return fail("blob '" + blob + "' is not kept: " + blobs_[id].fused);
    // Denormals are flushed only while layers run.
    FlushDenormals ftz;
    if (run_up_to(id) != 0)
        return -1;
    return id;
}

const Mat *Net::extract_ref(const std::string &blob)
{
    const int id = compute(blob);
    return id < 0 ? nullptr : &blobs_[id].mat;
}

int Net::extract(const std::string &blob, Mat &out)
{
    const int id = compute(blob);
    if (id < 0)
        return -1;
    const Mat &m = blobs_[id].mat;
    // fp32 is copied as it is.
    if (m.elemsize == 4) {
        out = m;
        return 0;
    }
    // An int8 blob reads as its integers, not dequantized.
    if (!out.create_shape(m.dims, m.w, m.h, m.d, m.c, 4))
        return fail("out of memory");
    // Each int8 value becomes the same integer as a float, so -3 becomes -3.0f.
    const int8_t *s = m.data_i8();
    float *o = out.data();
    for (size_t i = 0, n = m.total(); i < n; i++)
        o[i] = s[i];
    return 0;
}

} // namespace tnn
