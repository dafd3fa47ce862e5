/*
 * Makes sound files for tests: libsndfile writes WAV or other formats from doubles or int16
 * frames, and raw files are written without a header. The writers return the path only when
 * libsndfile opened the file and took every whole frame, and an empty string otherwise.
 */
#include "tests/support/sound_files.h"

#include <sndfile.h>

#include "tests/support/test_support.h"

namespace tovik_test {

std::vector<int16_t> ramp_samples(size_t count)
{
    std::vector<int16_t> s(count);
    for (size_t i = 0; i < count; i++)
        s[i] = (int16_t)(uint16_t)((i * 40503u) & 0xffffu); // odd multiplier: a bijection mod 2^16
    return s;
}

std::string write_sound(const std::string &path, int format, int rate, int channels,
                        const std::vector<double> &frames)
{
    SF_INFO info = {};
    info.samplerate = rate;
    info.channels = channels;
    info.format = format;
    SNDFILE *sf = sf_open(path.c_str(), SFM_WRITE, &info);
    if (sf == nullptr)
        return "";
    // Integer division drops any trailing partial frame.
    sf_count_t n = (sf_count_t)frames.size() / channels;
    sf_count_t w = sf_writef_double(sf, frames.data(), n);
    sf_close(sf);
    // A short write counts as a refusal, even though the file was closed.
    return w == n ? path : "";
}

std::string write_wav16(const std::string &path, int rate, int channels,
                        const std::vector<int16_t> &samples)
{
    SF_INFO info = {};
    info.samplerate = rate;
    info.channels = channels;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE *sf = sf_open(path.c_str(), SFM_WRITE, &info);
    if (sf == nullptr)
        return "";
    sf_count_t n = (sf_count_t)samples.size() / channels;
    sf_count_t w = sf_writef_short(sf, samples.data(), n);
    sf_close(sf);
    return w == n ? path : "";
}

std::string write_raw16(const std::string &path, const std::vector<int16_t> &samples)
{
    // Copies the samples' in-memory bytes as they are, two per sample.
    return write_file(path, std::string((const char *)samples.data(), samples.size() * 2));
}

} // namespace tovik_test
