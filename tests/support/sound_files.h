// Test sound files made on the spot with libsndfile.
#ifndef TOVIK_SOUND_FILES_H
#define TOVIK_SOUND_FILES_H

#include <stdint.h>

#include <string>
#include <vector>

namespace tovik_test {

// A recognisable signal: sample i differs from every other within 65,536 samples, so a gap,
// a repeat or a shift shows.
std::vector<int16_t> ramp_samples(size_t count);

// Writes frames of doubles (interleaved, in [-1, 1)) in the given libsndfile format; returns
// the path, or an empty string when libsndfile refused.
std::string write_sound(const std::string &path, int format, int rate, int channels,
                        const std::vector<double> &frames);

// A 16-bit PCM WAV file holding exactly these samples.
std::string write_wav16(const std::string &path, int rate, int channels,
                        const std::vector<int16_t> &samples);

// Raw little-endian int16 samples, no header.
std::string write_raw16(const std::string &path, const std::vector<int16_t> &samples);

} // namespace tovik_test

#endif
