#include "wav_reader.h"

#include <math.h>
#include <sndfile.h>
#include <stdlib.h>

#include <vector>

namespace {

bool is_wav_container(int format)
{
    switch (format & SF_FORMAT_TYPEMASK) {
    case SF_FORMAT_WAV:
    case SF_FORMAT_WAVEX:
    case SF_FORMAT_RF64:
    case SF_FORMAT_W64:
        return true;
    default:
        return false;
    }
}

bool is_float_encoding(int format)
{
    int sub = format & SF_FORMAT_SUBMASK;
    return sub == SF_FORMAT_FLOAT || sub == SF_FORMAT_DOUBLE;
}

// libsndfile reads float data as short without scaling unless told otherwise, and wraps what
// lies outside [-1, 1]; converting ourselves keeps full scale and clips instead.
sf_count_t read_float_frames(SNDFILE *sf, int16_t *dst, sf_count_t frames, int channels)
{
    std::vector<float> chunk(4096 * (size_t)channels);
    sf_count_t done = 0;
    while (done < frames) {
        sf_count_t want = frames - done < 4096 ? frames - done : 4096;
        sf_count_t got = sf_readf_float(sf, chunk.data(), want);
        if (got <= 0)
            break;
        int16_t *out = dst + done * channels;
        for (sf_count_t i = 0; i < got * channels; i++) {
            float x = chunk[(size_t)i];
            if (!(x > -1.0f)) // NaN lands here too
                x = x != x ? 0.0f : -1.0f;
            else if (x > 1.0f)
                x = 1.0f;
            out[i] = (int16_t)lrintf(x * 32767.0f);
        }
        done += got;
    }
    return done;
}

} // namespace

extern "C" int16_t *drwav_open_and_read_file_s16(const char *filename, uint32_t *channels,
                                                 uint32_t *sample_rate,
                                                 uint64_t *total_sample_count)
{
    if (channels)
        *channels = 0;
    if (sample_rate)
        *sample_rate = 0;
    if (total_sample_count)
        *total_sample_count = 0;
    if (filename == nullptr)
        return nullptr;

    SF_INFO info = {};
    SNDFILE *sf = sf_open(filename, SFM_READ, &info);
    if (sf == nullptr)
        return nullptr;
    if (!is_wav_container(info.format) || info.channels <= 0 || info.samplerate <= 0 ||
        info.frames < 0 ||
        (uint64_t)info.frames > (uint64_t)(SIZE_MAX / sizeof(int16_t) / 2) / (uint64_t)info.channels) {
        sf_close(sf);
        return nullptr;
    }

    uint64_t total = (uint64_t)info.frames * (uint64_t)info.channels;
    // One spare sample so that an empty but valid file still yields a buffer, not a failure.
    int16_t *buf = (int16_t *)malloc((size_t)(total + 1) * sizeof(int16_t));
    if (buf == nullptr) {
        sf_close(sf);
        return nullptr;
    }
    sf_count_t got;
    if (is_float_encoding(info.format))
        got = read_float_frames(sf, buf, info.frames, info.channels);
    else
        got = sf_readf_short(sf, buf, info.frames);
    sf_close(sf);
    // A data chunk that promises more than the file holds is a damaged file, not a short one.
    if (got != info.frames) {
        free(buf);
        return nullptr;
    }

    if (channels)
        *channels = (uint32_t)info.channels;
    if (sample_rate)
        *sample_rate = (uint32_t)info.samplerate;
    if (total_sample_count)
        *total_sample_count = total;
    return buf;
}
