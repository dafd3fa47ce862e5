/* Model runner: loads the acoustic model on the NPU runtime and runs one inference a block. */
#ifndef TOVIK_AM_MODEL_H
#define TOVIK_AM_MODEL_H

#include <stdint.h>

#include "asr_lib/tovik_c.h"

TOVIK_BEGIN_C

#define AM_OUT_BUF_SIZE 1966080
#define AM_PATH_LEN 200

/* 0 on success, -1 on failure; stores the output type (always 1, int8) in *out_type. */
int32_t am_init_model(const char *model_name, int32_t *out_type);
void am_deinit_model(void);
/* Runs one inference on model_in_len x 80 mel bytes; 0 with the output's data and size
 * stored, -2 when the runtime refuses or fails it. */
int32_t am_infer_model(const uint8_t *mel, int8_t **out, uint32_t *len);
int32_t am_infer_clean(void);
void am_infer_test(void);

TOVIK_END_C

#endif
