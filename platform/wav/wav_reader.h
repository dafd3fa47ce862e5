/* Whole-file WAV reader: every encoding the reader understands comes back as 16-bit samples.
 *
 * The engine only needs four results from it: the samples (interleaved by channel, on the
 * heap, released with free()), the channel count, the sample rate and the total sample count
 * over all channels; or null when the file cannot be read as WAV. */
#ifndef TOVIK_WAV_READER_H
#define TOVIK_WAV_READER_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

int16_t *drwav_open_and_read_file_s16(const char *filename, uint32_t *channels,
                                      uint32_t *sample_rate, uint64_t *total_sample_count);

/* What a WAV file's header says, read without decoding its samples. */
typedef struct {
    uint32_t channels;
    uint32_t sample_rate;
    uint64_t total_sample_count; /* over all channels */
} wav_info_t;

/* 0 with *info filled when drwav_open_and_read_file_s16 would find a WAV file there; -1
 * otherwise, with *why (when given) set to a constant text: "not a WAV file", "its data chunk
 * is cut short", or "its sample count does not fit in memory". */
int wav_probe(const char *filename, wav_info_t *info, const char **why);

#ifdef __cplusplus
}
#endif

#endif
