// WAV file source: the whole file is decoded once at init and served from memory.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "asr_lib/device/asr_dev.h"
#include "platform/wav/wav_reader.h"

static int16_t *wav_samples;
static uint32_t wav_total;
static uint32_t wav_pos;

asr_dev_t dev_wav = {wav_init, wav_read, wav_clear, wav_deinit};

int32_t wav_init(const char *path)
{
    // A second init without deinit must not leak the first file.
    free(wav_samples);
    wav_samples = NULL;
    wav_total = 0;
    wav_pos = 0;

    uint32_t ch = 0, fs = 0;
    uint64_t total = 0;
    wav_samples = drwav_open_and_read_file_s16(path, &ch, &fs, &total);
    wav_total = (uint32_t)total;
    if (wav_samples == NULL || fs != ASR_SAMPLE_RATE || ch != 1) {
        puts("open wav failed or fs,ch error!");
        free(wav_samples);
        wav_samples = NULL;
        wav_total = 0;
        return -1;
    }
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
