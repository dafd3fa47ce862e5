// The runner's limits on what one network may ask for. A model is a file from outside, and a
// few bytes of it can declare a blob of terabytes or a loop of years; every size a model
// declares or implies is checked against these before it is allocated or run, and a network
// beyond them is refused at load (Net::load_model_data runs one trial inference on the shapes
// its Input layers declare) with the name of the layer.
//
// The limits are generous for speech models: the speech-shaped models of the conformance
// corpus need at most 3.3 MB for weights, blobs and work buffers together and 17 million units
// of work (below) for one inference.
#ifndef TOVIK_NN_LIMITS_H
#define TOVIK_NN_LIMITS_H

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>

namespace tnn {

// One blob, one weight buffer, one work buffer of a layer: 64 MiB.
constexpr uint64_t kMaxBlobBytes = uint64_t(64) << 20;
// The whole network: the weight file plus every blob that one inference makes and the work
// buffers its layers keep: 256 MiB.
constexpr uint64_t kMaxNetBytes = uint64_t(256) << 20;
// The work of one inference: multiply-adds (or comparisons) of the layers that reduce over
// kernels, rows or steps, and one for every value a layer reads or writes: 2^30, which the
// slowest loops run in a few seconds in a release build (up to 4 ns a unit).
//
// The fuzz build runs every loop step unvectorized through coverage callbacks and sanitizer
// checks, up to 100 ns a unit: there the allowance is 2^25, so that a model within it runs
// for seconds too (the fuzzer's timeout is 25 s for two inferences), and a timeout still
// means a layer whose charge understates its loop.
#ifdef TOVIK_FUZZ_BUILD
constexpr uint64_t kMaxInferenceWork = uint64_t(1) << 25;
#else
constexpr uint64_t kMaxInferenceWork = uint64_t(1) << 30;
#endif

// The product of non-negative factors, or false when a factor is negative or the product
// exceeds `limit` (so it never overflows).
inline bool checked_product(std::initializer_list<int64_t> factors, uint64_t limit,
                            uint64_t *out)
{
    uint64_t p = 1;
    for (int64_t f : factors) {
        if (f < 0)
            return false;
        if (f == 0)
            p = 0;
        else if (p > limit / (uint64_t)f)
            return false;
        else
            p *= (uint64_t)f;
    }
    if (p > limit)
        return false;
    *out = p;
    return true;
}

// True when `count` elements of `elemsize` bytes fit one blob.
inline bool fits_blob(uint64_t count, uint64_t elemsize)
{
    return elemsize != 0 && count <= kMaxBlobBytes / elemsize;
}

// "64 MiB" for a byte count (whole MiB only where it is one).
inline std::string mib(uint64_t bytes)
{
    return bytes % (1 << 20) == 0 ? std::to_string(bytes >> 20) + " MiB"
                                  : std::to_string(bytes) + " bytes";
}

} // namespace tnn

#endif
