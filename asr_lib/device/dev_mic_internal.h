/* Seams of the capture source that the engine itself never uses: opening on a configuration
 * of the caller's (so a test can serve capture from a file through ALSA's own plugins), and
 * the stream calls whose failures no plugin without hardware can produce on demand. */
#ifndef TOVIK_DEV_MIC_INTERNAL_H
#define TOVIK_DEV_MIC_INTERNAL_H

#include <alsa/asoundlib.h>
#include <stdint.h>

#include "asr_lib/tovik_c.h"

TOVIK_BEGIN_C

/* mic_init on the PCM `name` as defined in `conf`; null means ALSA's global configuration,
 * which is exactly what mic_init does. */
int32_t mic_init_conf(const char *name, snd_config_t *conf);

typedef struct {
    int (*hw_params_malloc)(snd_pcm_hw_params_t **params);
    int (*hw_params)(snd_pcm_t *pcm, snd_pcm_hw_params_t *params);
    int (*get_period_size)(const snd_pcm_hw_params_t *params, snd_pcm_uframes_t *frames,
                           int *dir);
    snd_pcm_sframes_t (*readi)(snd_pcm_t *pcm, void *buffer, snd_pcm_uframes_t size);
    int (*prepare)(snd_pcm_t *pcm);
} mic_alsa_ops_t;

/* Replaces the stream calls; null restores ALSA's own. */
void mic_set_alsa_ops(const mic_alsa_ops_t *ops);

TOVIK_END_C

#endif
