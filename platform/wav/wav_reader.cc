#include "platform/wav/wav_reader.h"

#include <math.h>
#include <sndfile.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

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

uint32_t le32(const unsigned char *p)
{
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

// libsndfile quietly shortens a RIFF data chunk that runs past the end of the file; a file cut
// off in its data is damaged, and playing its remains as if whole would hide that. Walks the
// RIFF chunks to the data chunk and compares its declared size with what the file holds.
// Writers that stream leave 0 or 0xffffffff as the size; those are taken as "to the end".
bool riff_data_cut_short(const char *filename)
{
    FILE *f = fopen(filename, "rb");
    if (f == nullptr)
        return false;
    bool cut = false;
    unsigned char h[12];
    if (fread(h, 1, 12, f) == 12 && memcmp(h, "RIFF", 4) == 0 && memcmp(h + 8, "WAVE", 4) == 0 &&
        fseeko(f, 0, SEEK_END) == 0) {
        off_t file_size = ftello(f);
        off_t pos = 12;
        while (pos + 8 <= file_size && fseeko(f, pos, SEEK_SET) == 0 && fread(h, 1, 8, f) == 8) {
            uint32_t size = le32(h + 4);
            if (memcmp(h, "data", 4) == 0) {
                cut = size != 0 && size != 0xffffffffu && (off_t)size > file_size - (pos + 8);
                break;
            }
            pos += 8 + (off_t)size + (size & 1);
        }
    }
    fclose(f);
    return cut;
}

// Opens a WAV file for reading its samples, or says why it cannot: the one gate both the
// probe and the whole-file read pass through, so they never disagree on what a WAV file is.
SNDFILE *open_wav(const char *filename, SF_INFO *info, const char **why)
{
    *why = "not a WAV file";
    if (filename == nullptr)
        return nullptr;
    if (riff_data_cut_short(filename)) {
        *why = "its data chunk is cut short";
        return nullptr;
    }
    *info = SF_INFO();
    SNDFILE *sf = sf_open(filename, SFM_READ, info);
    if (sf == nullptr)
        return nullptr;
    if (!is_wav_container(info->format) || info->channels <= 0 || info->samplerate <= 0 ||
        info->frames < 0) {
        sf_close(sf);
        return nullptr;
    }
    const uint64_t max_samples = SIZE_MAX / sizeof(int16_t) / 2;
    if ((uint64_t)info->frames > max_samples / (uint64_t)info->channels) {
        *why = "its sample count does not fit in memory";
        sf_close(sf);
        return nullptr;
    }
    *why = nullptr;
    return sf;
}

} // namespace

extern "C" int wav_probe(const char *filename, wav_info_t *info, const char **why)
{
    const char *reason;
    SF_INFO sfi;
    SNDFILE *sf = open_wav(filename, &sfi, &reason);
    if (why)
        *why = reason;
    if (sf == nullptr)
        return -1;
    sf_close(sf);
    if (info) {
        info->channels = (uint32_t)sfi.channels;
        info->sample_rate = (uint32_t)sfi.samplerate;
        info->total_sample_count = (uint64_t)sfi.frames * (uint64_t)sfi.channels;
    }
    return 0;
}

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

    const char *why;
    SF_INFO info;
    SNDFILE *sf = open_wav(filename, &info, &why);
    if (sf == nullptr)
        return nullptr;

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
