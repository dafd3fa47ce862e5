/* tovik speech engine: the function API.
 *
 * One engine per process, driven from one thread:
 *   ts_asr_init      open on an audio source and an acoustic model
 *   ts_asr_decoder_cfg add (with a callback) or remove (without) result decoders
 *   ts_asr_run       process up to N blocks; decoders call back synchronously
 *   ts_asr_clear     reset source, windows and decoders
 *   ts_asr_deinit    close everything
 * Results are 0 on success and negative on failure; messages go to standard output. */
#ifndef TOVIK_TS_ASR_H
#define TOVIK_TS_ASR_H

#include <stdint.h>

#include "asr_lib/am/am.h"
#include "asr_lib/asr_param.h"
#include "asr_lib/decoder/decoder.h"
#include "asr_lib/device/asr_dev.h"
#include "asr_lib/tovik_c.h"

TOVIK_BEGIN_C

/* Device types of ts_asr_init / ts_asr_set_dev. */
enum {
    ASR_DEV_PCM = 0,    /* raw little-endian int16 file */
    ASR_DEV_MIC = 1,    /* ALSA capture device name */
    ASR_DEV_WAV = 2,    /* WAV file */
    ASR_DEV_CUSTOM = 5  /* device_name carries the address of the caller's asr_dev_t */
};

TOVIK_API int32_t ts_asr_init(int32_t device_type, const char *device_name, asr_args_t *args,
                              int32_t dbg_flag);
TOVIK_API void ts_asr_deinit(void);
TOVIK_API int32_t ts_asr_decoder_cfg(int32_t type, asr_cb_t cb, void *args, int32_t words);
TOVIK_API void ts_asr_clear(void);
TOVIK_API int32_t ts_asr_set_dev(int32_t device_type, const char *device_name);
TOVIK_API int32_t ts_asr_run(int32_t frame);
TOVIK_API int32_t ts_asr_get_frame_time(void);
TOVIK_API int32_t ts_asr_kws_reg_similar(const char *pny, const char **similar, int32_t n);
TOVIK_API void ts_asr_get_am_vocab(const char *const **vocab, int32_t *cnt);
TOVIK_API void ts_asr_wfst_run(pnyp_t *frames);

TOVIK_END_C

#endif
