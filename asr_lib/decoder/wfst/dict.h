/* Symbol dictionaries: label number to text, from a text file (one entry per newline-ended
 * line, read whole) or a binary "DICT" file (mapped read-only). The form follows the path's
 * suffix: the text after the path's first '.' must be exactly "txt" or "bin". */
#ifndef TOVIK_WFST_DICT_H
#define TOVIK_WFST_DICT_H

#include <stddef.h>
#include <stdint.h>

#include "asr_lib/tovik_c.h"

TOVIK_BEGIN_C

typedef struct {
    int32_t type;      /* 0 text form, 1 binary form */
    uint32_t word_cnt;
    uint32_t *idx_tbl; /* entry i's text starts at word_buf + idx_tbl[i], ends at a NUL */
    char *word_buf;
    size_t map_len;    /* binary form only */
    void *map_addr;    /* binary form only */
} dict_t;

/* 0 on success; -1 after a message, the handle unchanged and nothing held. */
TOVIK_API int32_t dict_open(const char *path, dict_t *d);
TOVIK_API void dict_close(dict_t *d);
/* Unchecked: the caller keeps i in [0, word_cnt). */
TOVIK_API const char *dict_get(const dict_t *d, int32_t i);
TOVIK_API void dict_dump(const dict_t *d);

TOVIK_API int32_t dict_opentxt(const char *path, dict_t *d);
TOVIK_API int32_t dict_openbin(const char *path, dict_t *d);
TOVIK_API void dict_closetxt(dict_t *d);
TOVIK_API int32_t dict_closebin(dict_t *d);

TOVIK_END_C

#endif
