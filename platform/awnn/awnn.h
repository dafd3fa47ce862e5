// Our stand-in for the board's NPU runtime: the part of its interface the model runner uses,
// running ncnn-format networks on the CPU through the network runner in platform/nn.
#ifndef TOVIK_AWNN_H
#define TOVIK_AWNN_H

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace tnn {
class Net;
class Mat;
}

enum AWNNForwardType { AWNN_FORWARD_AUTO = 1 };
enum AWNNLayout { LAYOUT_HWC = 0, LAYOUT_CHW = 1 };
enum AWNNDataType { DATA_TYPE_INT8 = 0, DATA_TYPE_FP32 = 1 };

struct AWNNConfig {
    bool loadFromBuffer = false;
    const char *paramPath = nullptr;
    const char *modelPath = nullptr;
    const void *paramBuffer = nullptr;
    const void *modelBuffer = nullptr;
};

// Height, width, channels in that order; width is the innermost dimension.
struct AWNNTensorDims {
    int h = 0;
    int w = 0;
    int c = 0;
};

struct AWNNTensorDesc {
    int layout = LAYOUT_HWC;
    int dataType = DATA_TYPE_INT8;
    AWNNTensorDims dims;
    std::string name;
    int id = -1;
    void *data = nullptr;
    size_t size = 0;  // bytes: given for an input, set by inference for an output
    float scale = 1.0f;
    // Bytes the data buffer of an output holds; inference fails rather than write past it.
    size_t capacity = 0;
};

struct AWNNSessionConfig {
    int forwardType = AWNN_FORWARD_AUTO;
    std::vector<std::string> inputNames;
    std::vector<std::string> outputNames;
    std::vector<int> inputIDs;
    std::vector<int> outputIDs;
    std::vector<AWNNTensorDesc> inputTensors;
    std::vector<AWNNTensorDesc> outputTensors;
};

void AWNNInit();
void AWNNDeinit();

class AWNNInstance {
public:
    AWNNInstance();
    ~AWNNInstance();
    AWNNInstance(const AWNNInstance &) = delete;
    AWNNInstance &operator=(const AWNNInstance &) = delete;

    // 0 when the network was read from paramPath and modelPath, -1 otherwise.
    int create(const AWNNConfig &config);
    // Feeds the inputs, runs the network and writes each output into its description's
    // buffer, setting dims, size and scale. 0 on success.
    int inference(AWNNSessionConfig &session);
    void destroy();

private:
    std::unique_ptr<tnn::Net> net_;
    // Staging, kept so that inferences after the first reuse its storage: one blob per input
    // (handed to the network by exchanging storage), and the int8 outputs read as floats.
    std::vector<tnn::Mat> inputs_;
    std::unique_ptr<tnn::Mat> io_;
};

#endif
