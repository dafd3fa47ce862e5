// The network runner's loader and one inference on whatever loads. The input is a .param text
// and a .bin weight file cut at the first NUL byte. Every Input layer that declares its shape
// is fed a fixed pattern of that shape, and every blob that no layer reads is extracted.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/nn/net.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    tovik_fuzz::quiet_stdout();
    const tovik_fuzz::Cut cut = tovik_fuzz::cut_at_nul(data, size);
    tnn::Net net;
    if (net.load_param_text(reinterpret_cast<const char *>(cut.head), cut.head_size) != 0)
        return 0;
    if (net.load_model_data(cut.tail, cut.tail_size) != 0)
        return 0;

    std::vector<int> readers(net.blob_count(), 0);
    for (size_t i = 0; i < net.layer_count(); i++)
        for (int b : net.layer(i).bottoms)
            readers[b]++;
    for (size_t i = 0; i < net.layer_count(); i++) {
        const tnn::Layer &l = net.layer(i);
        if (l.type != "Input" || l.tops.empty())
            continue;
        const std::string &name = net.blob_name(l.tops[0]);
        const tnn::Net::Shape s = net.declared_shape(name);
        tnn::Mat m;
        if (s.dims == 0 || !m.create_shape(s.dims, s.w, s.h, s.d, s.c, 4))
            continue;
        float *p = m.data();
        for (size_t k = 0, n = m.total(); k < n; k++)
            p[k] = (float)((int)(k * 37 % 255) - 127) / 32.f;
        net.input(name, m);
    }
    tnn::Mat out;
    for (size_t i = 0; i < net.layer_count(); i++)
        for (int t : net.layer(i).tops)
            if (readers[t] == 0)
                net.extract(net.blob_name(t), out);
    return 0;
}
