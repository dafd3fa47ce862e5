// WAV file source: the whole file is decoded once at init and served from memory.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string>

#include "asr_lib/device/asr_dev.h"
#include "platform/wav/wav_reader.h"

// Samples of 16 bits in 2 GiB: the most a file source holds.
#define WAV_MAX_SAMPLES 0x3fffffffu

static int16_t *wav_samples;
static uint32_t wav_total;
static uint32_t wav_pos;

asr_dev_t dev_wav = {wav_init, wav_read, wav_clear, wav_deinit};

// The file a sox call would write for `path`: its name with "-16k" before ".wav".
static std::string converted_name(const char *path)
{
    std::string out = path;
    const size_t n = out.size();
    if (n > 4 && strcasecmp(out.c_str() + n - 4, ".wav") == 0)
        out.resize(n - 4);
    return out + "-16k.wav";
}

// Looks at the file before anything is decoded and prints the one line that says why it
// cannot be played; the caller then prints the engine's fixed refusal.
static bool wav_acceptable(const char *path)
{
    if (path == NULL) {
        puts("no wav file name given");
        return false;
    }
    FILE *f = fopen(path, "rb");
    if (f == NULL) {
        printf("%s: %s\n", path, strerror(errno));
        return false;
    }
    fclose(f);
    // Refused by its size alone: a whole-file source must not read gigabytes first.
    int32_t size = get_file_size(path);
    if (size == PCM_SIZE_TOO_LARGE) {
        printf("%s is too large, a wav file must be smaller than 2 GiB\n", path);
        return false;
    }
    if (size < 0) {
        printf("%s: not a regular file\n", path);
        return false;
    }
    wav_info_t info;
    const char *why = NULL;
    if (wav_probe(path, &info, &why) != 0) {
        printf("%s: %s\n", path, why);
        return false;
    }
    if (info.sample_rate != ASR_SAMPLE_RATE || info.channels != 1) {
        printf("%s: %u Hz, %u channel%s; the engine needs %d Hz mono (sox %s -r %d -c 1 %s "
               "converts it)\n",
               path, info.sample_rate, info.channels, info.channels == 1 ? "" : "s",
               ASR_SAMPLE_RATE, path, ASR_SAMPLE_RATE, converted_name(path).c_str());
        return false;
    }
    // Compressed encodings decode to more than the file holds; the samples get the same
    // 2 GiB bound as the file.
    if (info.total_sample_count > WAV_MAX_SAMPLES) {
        printf("%s holds %llu samples, more than the %u (2 GiB) the engine reads\n", path,
               (unsigned long long)info.total_sample_count, (unsigned)WAV_MAX_SAMPLES);
        return false;
    }
    return true;
}

int32_t wav_init(const char *path)
{
    // A second init without deinit must not leak the first file.
    free(wav_samples);
    wav_samples = NULL;
    wav_total = 0;
    wav_pos = 0;

    uint32_t ch = 0, fs = 0;
    uint64_t total = 0;
    if (wav_acceptable(path)) {
        wav_samples = drwav_open_and_read_file_s16(path, &ch, &fs, &total);
        // The header promised 16 kHz mono of a bounded size; what was read must keep that
        // promise too (the file may have changed in between).
        if (wav_samples == NULL || fs != ASR_SAMPLE_RATE || ch != 1 || total > WAV_MAX_SAMPLES) {
            printf("%s: its samples cannot be read\n", path);
            free(wav_samples);
            wav_samples = NULL;
        }
    }
    if (wav_samples == NULL) {
        puts("open wav failed or fs,ch error!");
        return -1;
    }
    wav_total = (uint32_t)total;
    wav_pos = 0;
    return 0;
}

int32_t wav_read(int16_t *dst, int32_t n)
{
    if (n <= 0)
        return 0;
    int32_t res;
    if ((uint64_t)wav_pos + (uint64_t)n <= wav_total) {
        memcpy(dst, wav_samples + wav_pos, (size_t)n * sizeof(int16_t));
        res = n;
    } else {
        uint32_t rest = wav_total - wav_pos;
        if (rest == 0)
            return 0;
        memcpy(dst, wav_samples + wav_pos, (size_t)rest * sizeof(int16_t));
        memset(dst + rest, 0, (size_t)(n - (int32_t)rest) * sizeof(int16_t));
        res = (int32_t)rest;
    }
    wav_pos += (uint32_t)res;
    return res;
}

void wav_clear(void) { wav_pos = 0; }

void wav_deinit(void)
{
    free(wav_samples);
    wav_samples = NULL;
    wav_total = 0;
    wav_pos = 0;
}

// Debug aid, called by nothing: every 128th sample, 32 to a line.
void wav_print_samples(void)
{
    uint32_t k = 0;
    for (uint32_t i = 0; i < wav_total; i += 128) {
        printf("%5d,", wav_samples[i]);
        if (++k % 32 == 0)
            printf("\r");
    }
    printf("\r");
}
