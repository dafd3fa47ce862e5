// Writes 16-bit mono PCM WAV files for tests.
#ifndef TOVIK_TEST_WAV_FILE_H
#define TOVIK_TEST_WAV_FILE_H

#include <stdint.h>
#include <stdio.h>

#include <string>
#include <vector>

namespace tovik_test {

inline bool write_wav16(const std::string &path, const std::vector<int16_t> &s,
                        uint32_t rate = 16000)
{
    FILE *f = fopen(path.c_str(), "wb");
    if (!f)
        return false;
    auto u32 = [f](uint32_t v) { uint8_t b[4] = {(uint8_t)v, (uint8_t)(v >> 8), (uint8_t)(v >> 16), (uint8_t)(v >> 24)}; fwrite(b, 1, 4, f); };
    auto u16 = [f](uint16_t v) { uint8_t b[2] = {(uint8_t)v, (uint8_t)(v >> 8)}; fwrite(b, 1, 2, f); };
    uint32_t data = (uint32_t)s.size() * 2;
    fwrite("RIFF", 1, 4, f);
    u32(36 + data);
    fwrite("WAVEfmt ", 1, 8, f);
    u32(16);
    u16(1);
    u16(1);
    u32(rate);
    u32(rate * 2);
    u16(2);
    u16(16);
    fwrite("data", 1, 4, f);
    u32(data);
    for (int16_t v : s)
        u16((uint16_t)v);
    return fclose(f) == 0;
}

} // namespace tovik_test

#endif
