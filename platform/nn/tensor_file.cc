/*
 * Reads and writes the conformance tensor file with stdio, returning 0 on success and -1 on
 * failure. The reader checks the magic, then the header, then the file size against the header,
 * and only then allocates the Mat and reads the data. Header fields and data are copied in host
 * byte order. The writer emits the magic, five u32 fields and the Mat's total() floats.
 */
#include "platform/nn/tensor_file.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

namespace tnn {

int read_tensor_file(const std::string &path, Mat &m, std::string &err)
{
    FILE *f = std::fopen(path.c_str(), "rb");
    if (!f) {
        err = "cannot open " + path;
        return -1;
    }
    unsigned char head[24];
    uint32_t v[5];
    int rc = -1;
    if (std::fread(head, 1, 24, f) != 24 || std::memcmp(head, "TNSR", 4) != 0) {
        err = path + ": not a tensor file";
    } else {
        std::memcpy(v, head + 4, 20);
        uint32_t dims = v[0], w = v[1], h = v[2], d = v[3], c = v[4];
        uint64_t total = (uint64_t)w * h * d * c;
        // Each field must fit an int for create_shape. The product is capped at 2^32 so that 24 +
        // 4 * total cannot overflow uint64.
        if (dims < 1 || dims > 4 || w == 0 || h == 0 || d == 0 || c == 0 || w > INT32_MAX ||
            h > INT32_MAX || d > INT32_MAX || c > INT32_MAX || total > ((uint64_t)1 << 32)) {
            err = path + ": bad tensor header";
        } else {
            std::fseek(f, 0, SEEK_END);
            long size = std::ftell(f);
            std::fseek(f, 24, SEEK_SET);
            // An exact size is required. For example, w=3, h=2, d=c=1 needs 24 + 4*6 = 48 bytes,
            // so a truncated or padded file fails before anything is allocated.
            if (size < 0 || (uint64_t)size != 24 + 4 * total) {
                err = path + ": size does not match the header";
            } else if (!m.create_shape((int)dims, (int)w, (int)h, (int)d, (int)c, 4)) {
                err = path + ": out of memory";
            } else if (std::fread(m.data(), 4, total, f) != total) {
                err = path + ": short read";
            } else {
                rc = 0;
            }
        }
    }
    std::fclose(f);
    return rc;
}

int write_tensor_file(const std::string &path, const Mat &m)
{
    FILE *f = std::fopen(path.c_str(), "wb");
    if (!f)
        return -1;
    uint32_t v[5] = {(uint32_t)m.dims, (uint32_t)m.w, (uint32_t)m.h, (uint32_t)m.d, (uint32_t)m.c};
    bool ok = std::fwrite("TNSR", 1, 4, f) == 4 && std::fwrite(v, 4, 5, f) == 5 &&
              std::fwrite(m.data(), 4, m.total(), f) == m.total();
    // fclose is checked because buffered writes can fail only when they are flushed.
    return (std::fclose(f) == 0 && ok) ? 0 : -1;
}

} // namespace tnn
