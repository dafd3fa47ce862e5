// The tensor file of the conformance corpus: "TNSR", dims, w, h, d, c (u32 each), then
// w*h*d*c little-endian float32 in the gap-free c, d, h, w order.
#ifndef TOVIK_NN_TENSOR_FILE_H
#define TOVIK_NN_TENSOR_FILE_H

#include <string>

#include "platform/nn/mat.h"

namespace tnn {

// 0, or -1 with a reason in err (unreadable file, bad magic or header, wrong size).
int read_tensor_file(const std::string &path, Mat &m, std::string &err);
int write_tensor_file(const std::string &path, const Mat &m);

} // namespace tnn

#endif
