/* Decoder dispatcher: the one place that knows the four result decoders. */
#ifndef TOVIK_DECODER_H
#define TOVIK_DECODER_H

#include <stdint.h>

#include "asr_lib/am/am.h"
#include "asr_lib/tovik_c.h"

TOVIK_BEGIN_C

/* Result callback: data belongs to the engine and is valid only during the call. */
typedef int32_t (*asr_cb_t)(void *data, int32_t len);

enum {
    DECODER_TYPE_RAW = 1,
    DECODER_TYPE_DIG = 2,
    DECODER_TYPE_WFST = 4,
    DECODER_TYPE_KWS = 8,
    DECODER_TYPE_ALL = 0xffff
};

typedef struct {
    int32_t blank_ms;
} decoder_dig_args_t;

typedef struct {
    const char *const *kw_pny; /* kw_cnt texts: syllables separated by single spaces */
    const float *kw_gate;      /* kw_cnt thresholds */
    int32_t kw_cnt;            /* 0 to ASR_KW_MAX */
    int32_t auto_similar;      /* nonzero: tone variants count as the syllable */
} decoder_kws_args_t;

typedef struct {
    const char *sfst_name;
    const char *sym_name;
    const char *phones_txt;
    const char *words_txt;
    float beam;
    float bg_prob;
    float scale;
    uint32_t is_mmap;
} decoder_wfst_args_t;

int32_t decoder_init(int32_t type, asr_cb_t cb, void *args, int32_t words);
void decoder_deinit(int32_t mask);
void decoder_run(pnyp_t *frames);
void decoder_clear(void);

int32_t decoder_raw_init(asr_cb_t cb, void *args, int32_t words);
void decoder_raw_deinit(void);
void decoder_raw_run(pnyp_t *frames);
void decoder_raw_clear(void);

int32_t decoder_dig_init(asr_cb_t cb, void *args, int32_t words);
void decoder_dig_deinit(void);
void decoder_dig_run(pnyp_t *frames);
void decoder_dig_clear(void);

int32_t decoder_kws_init(asr_cb_t cb, void *args, int32_t words);
void decoder_kws_deinit(void);
void decoder_kws_run(pnyp_t *frames);
void decoder_kws_clear(void);
int32_t decoder_kws_reg_similar(const char *pny, const char **similar, int32_t n);

int32_t decoder_wfst_init(asr_cb_t cb, void *args, int32_t words);
void decoder_wfst_deinit(void);
void decoder_wfst_run(pnyp_t *frames);
void decoder_wfst_clear(void);

TOVIK_END_C

#endif
