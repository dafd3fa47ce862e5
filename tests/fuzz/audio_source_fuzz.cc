// The WAV layer and the raw PCM source. Input: one flag byte (bit 0: raw PCM source, else the
// WAV source; bit 1: read in blocks of 1,024 samples instead of 12,288), then the file's
// bytes. Whatever opens is read to its end, cleared, read once more and closed.
#include <cstdint>
#include <vector>

#include "asr_lib/device/asr_dev.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    tovik_fuzz::quiet_stdout();
    if (size < 1)
        return 0;
    const asr_dev_t &dev = (data[0] & 1) ? dev_pcm : dev_wav;
    const int32_t n = (data[0] & 2) ? 1024 : 12288;
    const std::string path = tovik_fuzz::scratch_file("audio", data + 1, size - 1);
    if (dev.init(path.c_str()) != 0)
        return 0;
    std::vector<int16_t> block(n);
    // Each read delivers at least one sample until the end, so this ends.
    while (dev.read(block.data(), n) > 0) {
    }
    dev.clear();
    dev.read(block.data(), n);
    dev.deinit();
    return 0;
}
