/* Syllable vocabularies: the model's output classes, the last entry of each the blank "_". */
#ifndef TOVIK_AM_VOCAB_H
#define TOVIK_AM_VOCAB_H

#include "asr_lib/tovik_c.h"

TOVIK_BEGIN_C

#define AM_PNY_VOCAB_CNT 408
#define AM_PNYTONE_VOCAB_CNT 1250

TOVIK_API extern const char *const am_pny_vocab[AM_PNY_VOCAB_CNT];
TOVIK_API extern const char *const am_pnytone_vocab[AM_PNYTONE_VOCAB_CNT];
/* The active table, chosen by the phone type when the acoustic stage opens. */
TOVIK_API extern const char *const *am_vocab;

TOVIK_END_C

#endif
