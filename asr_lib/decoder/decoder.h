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

/* Large-vocabulary decoder: graph files and search settings, read only during the start. */
typedef struct {
    const char *sfst_name;  /* SFST graph */
    const char *sym_name;   /* its output-label table, one u32 per arc */
    const char *phones_txt; /* phone table (graph input labels), ".txt" or ".bin" */
    const char *words_txt;  /* word table (graph output labels), ".txt" or ".bin" */
    float beam;             /* search beam (8.0) */
    float bg_prob;          /* cost of a label that no candidate names (10.0) */
    float scale;            /* factor on ln(p) of a candidate (0.5) */
    uint32_t is_mmap;       /* 0: the graph is read whole; otherwise it is mapped */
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

/* The large-vocabulary decoder calls back with {words text, pinyin text} and 2. Its start
 * returns 0, -1 (argument record or graph), -2 (phone table), -3 (word table), -4 (search or a
 * setting that is not a finite number), -5 (frame producer); a failed start holds nothing. Its
 * run returns 0, or -1 when the block gave no result (no callback then). */
int32_t decoder_wfst_init(asr_cb_t cb, void *args, int32_t words);
void decoder_wfst_deinit(void);
int32_t decoder_wfst_run(pnyp_t *frames);
void decoder_wfst_clear(void);

TOVIK_END_C

#endif
