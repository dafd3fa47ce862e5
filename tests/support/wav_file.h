// Writes 16-bit mono PCM WAV files for tests.
#ifndef TOVIK_TEST_WAV_FILE_H
#define TOVIK_TEST_WAV_FILE_H

#include <stdint.h>

#include <string>
#include <vector>

#include "tools/tone_model.h"

namespace tovik_test {

inline bool write_wav16(const std::string &path, const std::vector<int16_t> &s,
                        uint32_t rate = ASR_SAMPLE_RATE)
{
    return tone_model::write_wav(path, s, rate);
}

} // namespace tovik_test

#endif
