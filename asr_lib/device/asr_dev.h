/* Audio sources: a record of four operations over 16 kHz mono int16 audio.
 *
 * Read contract: a positive result means dst holds n samples (a source with fewer left pads
 * the rest with zeros and returns the real count); 0 means nothing more comes and dst is
 * untouched; a negative value is a read error. Each built-in source keeps its state at file
 * scope, so each exists once. */
#ifndef TOVIK_ASR_DEV_H
#define TOVIK_ASR_DEV_H

#include <stdint.h>

#include "asr_lib/ts_asr.h"

TOVIK_BEGIN_C

TOVIK_API extern asr_dev_t dev_wav;
TOVIK_API extern asr_dev_t dev_pcm;
TOVIK_API extern asr_dev_t dev_mic;

int32_t wav_init(const char *path);
int32_t wav_read(int16_t *dst, int32_t n);
void wav_clear(void);
void wav_deinit(void);

int32_t pcm_init(const char *path);
int32_t pcm_read(int16_t *dst, int32_t n);
void pcm_clear(void);
void pcm_deinit(void);
/* The file's size in bytes; -1 when it has none (missing, not a regular file), and
 * PCM_SIZE_TOO_LARGE when it does not fit the int32 that holds it. */
int32_t get_file_size(const char *path);
#define PCM_SIZE_TOO_LARGE (-2)

int32_t mic_init(const char *name);
int32_t mic_read(int16_t *dst, int32_t n);
void mic_clear(void);
void mic_deinit(void);

/* Debug aids that nothing in the engine calls. */
void mic_test(void);
void _Sleep(int32_t ms);
void wav_print_samples(void);
void pcm_print_samples(void);

TOVIK_END_C

#endif
