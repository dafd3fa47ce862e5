/*
 * Decodes the weight buffers a layer asks for, one request at a time, from a weight file held in
 * memory, moving one read offset forward as it goes. take() hands out each span and moves the
 * offset up to the next multiple of four, recording a reason when the file runs short. load()
 * handles two kinds of request. For a tagged buffer it reads a four-byte tag first, then copies
 * fp32 or int8 data as stored, widens fp16 through half_to_float, or expands byte indexes through
 * a 256-float table. Calls must follow the order in which the file lays out its buffers, since
 * nothing seeks back.
 */
#include "platform/nn/modelbin_data.h"

#include <cstring>

#include "platform/nn/limits.h"

namespace tnn {

float half_to_float(uint16_t h)
{
    uint32_t sign = (uint32_t)(h & 0x8000) << 16;
    uint32_t exp = (h >> 10) & 0x1f;
    uint32_t man = h & 0x3ff;
    uint32_t bits;
    if (exp == 0) {
        if (man == 0) {
            bits = sign;
        } else {
            // Subnormal: normalise into the wider exponent range.
            int e = -1;
            // Shifts the mantissa until its implicit bit appears, lowering the exponent each time.
            // For h 0x0200, one shift gives 0x400 with e 0, so the exponent field is 112, that is
            // 2^-15, which is the half value 0.5·2^-14.
            do {
                e++;
                man <<= 1;
            } while (!(man & 0x400));
            bits = sign | (uint32_t)(127 - 15 - e) << 23 | (man & 0x3ff) << 13;
        }
    } else if (exp == 0x1f) {
        // Infinity and NaN keep an all-ones exponent, and the mantissa moves up unchanged, so a
        // NaN payload survives.
        bits = sign | 0x7f800000u | man << 13;
    } else {
        // Rebias from 15 to 127: half 1.0 (exp 15) becomes exponent field 127.
        bits = sign | (exp + 127 - 15) << 23 | man << 13;
    }
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
}

const uint8_t *DataModelBin::take(size_t bytes)
{
    // Rounds up to four bytes, so 6 becomes 8.
    size_t padded = (bytes + 3) & ~(size_t)3;
    // The first test catches wraparound for sizes near SIZE_MAX. off_ is compared before the
    // subtraction so it cannot underflow. Only the unpadded size must fit.
    if (padded < bytes || off_ > size_ || size_ - off_ < bytes) {
        reason_ = "the weight file is shorter than the parameters require";
        return nullptr;
    }
    const uint8_t *p = data_ + off_;
    // Padding at the very end of the file may be missing; nothing reads it.
    off_ = size_ - off_ < padded ? size_ : off_ + padded;
    return p;
}

int DataModelBin::load(int n, int type, Mat &out)
{
    if (n < 0) {
        reason_ = "negative weight count";
        return -1;
    }
    // Layers widen int8 and lookup-table weights to floats, so the count is held against the
    // blob limit as floats whatever the stored type.
    if (!fits_blob((uint64_t)n, 4)) {
        reason_ = "a weight buffer exceeds the limit of one blob (64 MiB as floats)";
        return -1;
    }
    const size_t cnt = (size_t)n;
    if (type == 1) {
        const uint8_t *p = take(cnt * 4);
        if (!p || !out.create(n))
            return -1;
        // With n 0 there is nothing to copy, so memcpy is not called on the Mat's data.
        if (cnt)
            std::memcpy(out.data(), p, cnt * 4);
        return 0;
    }
    if (type != 0) {
        reason_ = "unsupported weight load type";
        return -1;
    }
    const uint8_t *tp = take(4);
    if (!tp)
        return -1;
    uint32_t tag;
    std::memcpy(&tag, tp, 4);

    // Both tags hold plain float32 values and are read alike.
    if (tag == kTagFp32 || tag == kTagFp32Quant) {
        const uint8_t *p = take(cnt * 4);
        if (!p || !out.create(n))
            return -1;
        if (cnt)
            std::memcpy(out.data(), p, cnt * 4);
        return 0;
    }
    if (tag == kTagFp16) {
        const uint8_t *p = take(cnt * 2);
        if (!p || !out.create(n))
            return -1;
        float *o = out.data();
        for (size_t i = 0; i < cnt; i++) {
            uint16_t h;
            std::memcpy(&h, p + 2 * i, 2);
            o[i] = half_to_float(h);
        }
        return 0;
    }
    if (tag == kTagInt8) {
        const uint8_t *p = take(cnt);
        // An element size of 1 keeps the bytes as int8, not floats.
        if (!p || !out.create_shape(1, n, 1, 1, 1, 1))
            return -1;
        if (cnt)
            std::memcpy(out.data_i8(), p, cnt);
        return 0;
    }
    // Any other tag: a 256-entry float table, then one byte index per element.
    const uint8_t *table = take(256 * 4);
    if (!table)
        return -1;
    const uint8_t *idx = take(cnt);
    if (!idx || !out.create(n))
        return -1;
    float lut[256];
    std::memcpy(lut, table, sizeof lut);
    float *o = out.data();
    for (size_t i = 0; i < cnt; i++)
        o[i] = lut[idx[i]];
    return 0;
}

} // namespace tnn
