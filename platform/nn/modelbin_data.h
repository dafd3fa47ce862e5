// A ModelBin over weight bytes held in memory (a whole .bin file read at load).
#ifndef TOVIK_NN_MODELBIN_DATA_H
#define TOVIK_NN_MODELBIN_DATA_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/nn/modelbin.h"

namespace tnn {

class DataModelBin : public ModelBin {
public:
    // The bytes must outlive the reader.
    DataModelBin(const uint8_t *data, size_t size) : data_(data), size_(size) {}
    int load(int n, int type, Mat &out) override;

    size_t offset() const { return off_; }
    size_t size() const { return size_; }
    // Why the last load failed.
    const char *reason() const { return reason_; }

    static constexpr uint32_t kTagFp32 = 0;
    static constexpr uint32_t kTagFp16 = 0x01306B47;
    static constexpr uint32_t kTagInt8 = 0x000D4B38;
    static constexpr uint32_t kTagFp32Quant = 0x0002C056;

private:
    // Takes `bytes` bytes plus the padding to a multiple of 4; nullptr when the file is short.
    const uint8_t *take(size_t bytes);

    const uint8_t *data_;
    size_t size_;
    size_t off_ = 0;
    const char *reason_ = "";
};

// IEEE binary16 to binary32, exact (subnormals, infinities and NaN kept).
float half_to_float(uint16_t h);

} // namespace tnn

#endif
