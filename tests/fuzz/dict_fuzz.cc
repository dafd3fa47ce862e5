// The symbol dictionary in both forms. Input: one flag byte (bit 0: binary "DICT" form, else
// text form), then the file's bytes. Every entry of what opens is read to its end.
#include <cstdint>
#include <cstring>

#include "asr_lib/decoder/wfst/dict.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    tovik_fuzz::quiet_stdout();
    if (size < 1)
        return 0;
    const bool binary = data[0] & 1;
    const std::string path =
        tovik_fuzz::scratch_file(binary ? "words.bin" : "words.txt", data + 1, size - 1);
    dict_t d;
    std::memset(&d, 0, sizeof d);
    if (dict_open(path.c_str(), &d) != 0)
        return 0;
    size_t total = 0;
    for (uint32_t i = 0; i < d.word_cnt; i++)
        total += std::strlen(dict_get(&d, (int32_t)i));
    (void)total;
    dict_close(&d);
    return 0;
}
