// Raw PCM file source: little-endian int16 mono at 16 kHz, no header, read whole at init.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "asr_lib/device/asr_dev.h"

static int16_t *pcm_samples;
static int32_t pcm_total;
static int32_t pcm_pos;

asr_dev_t dev_pcm = {pcm_init, pcm_read, pcm_clear, pcm_deinit};

int32_t get_file_size(const char *path)
{
    struct stat st;
    if (path == NULL || stat(path, &st) != 0 || !S_ISREG(st.st_mode))
        return -1;
    // The size is held as int32: say "too large" instead of wrapping to a negative size.
    if (st.st_size > INT32_MAX)
        return PCM_SIZE_TOO_LARGE;
    return (int32_t)st.st_size;
}

int32_t pcm_init(const char *path)
{
    free(pcm_samples);
    pcm_samples = NULL;
    pcm_total = 0;
    pcm_pos = 0;

    FILE *f = path ? fopen(path, "r") : NULL;
    if (f == NULL) {
        printf("%s open failed!\n", path ? path : "(null)");
        return -1;
    }
    int32_t size = get_file_size(path);
    if (size == PCM_SIZE_TOO_LARGE) {
        printf("%s is too large, a pcm file must be smaller than 2 GiB\n", path);
        fclose(f);
        return -2;
    }
    if (size <= 0) {
        puts("get file size error");
        fclose(f);
        return -2;
    }
    pcm_samples = (int16_t *)malloc((size_t)size);
    if (pcm_samples == NULL) {
        puts("pcm buf alloc failed");
        fclose(f);
        return -3;
    }
    // Count what actually arrived: a file that shrank since the size was taken must not leave
    // unread bytes counted as samples.
    size_t got = fread(pcm_samples, 1, (size_t)size, f);
    fclose(f);
    pcm_total = (int32_t)(got / 2);
    printf("## pcm init ok! total %d points\n", pcm_total);
    pcm_pos = 0;
    return 0;
}

int32_t pcm_read(int16_t *dst, int32_t n)
{
    if (n <= 0)
        return 0;
    int32_t res;
    if ((int64_t)pcm_pos + n <= pcm_total) {
        memcpy(dst, pcm_samples + pcm_pos, (size_t)n * sizeof(int16_t));
        res = n;
    } else {
        int32_t rest = pcm_total - pcm_pos;
        if (rest <= 0)
            return 0;
        memcpy(dst, pcm_samples + pcm_pos, (size_t)rest * sizeof(int16_t));
        memset(dst + rest, 0, (size_t)(n - rest) * sizeof(int16_t));
        res = rest;
    }
    pcm_pos += res;
    return res;
}

void pcm_clear(void) { pcm_pos = 0; }

void pcm_deinit(void)
{
    free(pcm_samples);
    pcm_samples = NULL;
    pcm_total = 0;
    pcm_pos = 0;
}

// Debug aid, called by nothing: every 128th sample, 32 to a line.
void pcm_print_samples(void)
{
    int32_t k = 0;
    for (int32_t i = 0; i < pcm_total; i += 128) {
        printf("%5d,", pcm_samples[i]);
        if (++k % 32 == 0)
            printf("\r");
    }
    printf("\r");
}
