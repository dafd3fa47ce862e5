/* Decoder dispatcher: the one place that knows the four result decoders. */
#ifndef TOVIK_DECODER_H
#define TOVIK_DECODER_H

#include <stdint.h>

#include "asr_lib/ts_asr.h"

TOVIK_BEGIN_C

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
