/* Audio sources: a record of four operations over 16 kHz mono int16 audio.
 *
 * Read contract: a positive result means dst holds n samples (a source with fewer left pads
 * the rest with zeros and returns the real count); 0 means nothing more comes and dst is
 * untouched; a negative value is a read error. Each built-in source keeps its state at file
 * scope, so each exists once. */
#ifndef TOVIK_ASR_DEV_H
#define TOVIK_ASR_DEV_H

#include <stdint.h>

#include "tovik_c.h"

TOVIK_BEGIN_C

typedef struct {
    int32_t (*init)(const char *name);
    int32_t (*read)(int16_t *dst, int32_t n);
    void (*clear)(void);
    void (*deinit)(void);
} asr_dev_t;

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
int32_t get_file_size(const char *path);

int32_t mic_init(const char *name);
int32_t mic_read(int16_t *dst, int32_t n);
void mic_clear(void);
void mic_deinit(void);
void mic_test(void);

TOVIK_END_C

#endif
