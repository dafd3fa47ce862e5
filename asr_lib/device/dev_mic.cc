// ALSA capture source: blocking reads of whole periods, cut into blocks of the size asked for;
// what is left of the last period is held back for the next block.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/select.h>

#include "asr_lib/device/asr_dev.h"
#include "asr_lib/asr_param.h"
#include "asr_lib/device/dev_mic_internal.h"

static const mic_alsa_ops_t l_alsa_ops = {snd_pcm_hw_params_malloc, snd_pcm_hw_params,
                                          snd_pcm_hw_params_get_period_size, snd_pcm_readi,
                                          snd_pcm_prepare};
static mic_alsa_ops_t l_ops = l_alsa_ops;

static snd_pcm_t *mic_handle;
static snd_pcm_uframes_t mic_period;
// Sized from the granted period at init: a device may grant more than a fixed buffer holds.
static int16_t *mic_period_buf;
// int32, not int16: with the buffer sized by the device, a period may exceed 32,767 samples.
static int32_t mic_rest_off;
static int32_t mic_rest_cnt;
static FILE *mic_raw_fw;

asr_dev_t dev_mic = {mic_init, mic_read, mic_clear, mic_deinit};

void mic_set_alsa_ops(const mic_alsa_ops_t *ops) { l_ops = ops ? *ops : l_alsa_ops; }

int32_t mic_init(const char *name) { return mic_init_conf(name, NULL); }

int32_t mic_init_conf(const char *name, snd_config_t *conf)
{
    snd_pcm_t *handle = NULL;
    snd_pcm_hw_params_t *params = NULL;
    const char *shown = name ? name : "(null)";
    int dir = 0;
    int r;

    mic_rest_off = 0;
    mic_rest_cnt = 0;
    if (name == NULL)
        r = -EINVAL;
    else if (conf != NULL)
        r = snd_pcm_open_lconf(&handle, name, SND_PCM_STREAM_CAPTURE, 0, conf);
    else
        r = snd_pcm_open(&handle, name, SND_PCM_STREAM_CAPTURE, 0);
    if (r < 0) {
        printf("mic open %s failed: %s\n", shown, snd_strerror(r));
        return -1;
    }
    r = l_ops.hw_params_malloc(&params);
    if (r < 0) {
        printf("mic %s hw params alloc failed: %s\n", shown, snd_strerror(r));
        snd_pcm_close(handle);
        return -1;
    }

    // The device's answers to these requests show in the printed lines; only the final
    // configuration decides whether the stream is usable.
    snd_pcm_hw_params_any(handle, params);
    snd_pcm_hw_params_set_access(handle, params, SND_PCM_ACCESS_RW_INTERLEAVED);
    snd_pcm_hw_params_set_format(handle, params, SND_PCM_FORMAT_S16_LE);
    snd_pcm_hw_params_set_channels(handle, params, 1);

    unsigned int rate = ASR_SAMPLE_RATE;
    printf("set sample_rate = %d, ", (int)rate);
    snd_pcm_hw_params_set_rate_near(handle, params, &rate, &dir);
    printf("real sample_rate = %d\n", (int)rate);

    unsigned int buffer_time = 0;
    snd_pcm_hw_params_get_buffer_time_max(params, &buffer_time, NULL);
    printf("max buffer_time:%d\n", (int)buffer_time);
    if (buffer_time > 500000)
        buffer_time = 500000;
    snd_pcm_hw_params_set_buffer_time_near(handle, params, &buffer_time, NULL);

    snd_pcm_uframes_t period = 4000;
    printf("set period_size = %ld, ", (long)period);
    snd_pcm_hw_params_set_period_size_near(handle, params, &period, &dir);
    printf("real period_size = %ld\n", (long)period);

    // Without an applied configuration the stream cannot deliver whole periods.
    r = l_ops.hw_params(handle, params);
    if (r < 0) {
        printf("mic %s set hw params failed: %s\n", shown, snd_strerror(r));
        snd_pcm_hw_params_free(params);
        snd_pcm_close(handle);
        return -1;
    }
    period = 0;
    l_ops.get_period_size(params, &period, &dir);
    snd_pcm_hw_params_free(params);
    printf("sample point per frame: %lu\n", (unsigned long)period);
    if (period == 0) {
        printf("mic %s granted no period\n", shown);
        snd_pcm_close(handle);
        return -1;
    }
    int16_t *buf = (int16_t *)calloc(period, sizeof(int16_t));
    if (buf == NULL) {
        printf("mic %s period buf alloc failed\n", shown);
        snd_pcm_close(handle);
        return -1;
    }

    mic_handle = handle;
    mic_period = period;
    mic_period_buf = buf;
    if (ts_asr_dbg_flag & ASR_DBG_MICRAW)
        mic_raw_fw = fopen("micraw.pcm", "w");
    return 0;
}

int32_t mic_read(int16_t *dst, int32_t n)
{
    if (n < 0 || (snd_pcm_uframes_t)n < mic_period) {
        printf("frame point %d must > mic frame %ld\n", n, (long)mic_period);
        return -1;
    }
    if (mic_handle == NULL)
        return -1;

    int32_t filled = mic_rest_cnt;
    memcpy(dst, mic_period_buf + mic_rest_off, (size_t)filled * sizeof(int16_t));
    mic_rest_off = 0;
    mic_rest_cnt = 0;

    while (filled < n) {
        snd_pcm_sframes_t r = l_ops.readi(mic_handle, mic_period_buf, mic_period);
        if (r == -EPIPE) {
            puts("overrun occurred");
            if (l_ops.prepare(mic_handle) < 0) {
                puts("failed to recover form overrun");
                return -1;
            }
            // The lost period still counts, to keep the block's timing; what it held is gone,
            // so it is silence rather than the previous period played twice.
            memset(mic_period_buf, 0, mic_period * sizeof(int16_t));
        } else if (r < 0) {
            printf("error from read:%s\n", snd_strerror((int)r));
            return -1;
        } else if ((snd_pcm_uframes_t)r != mic_period) {
            printf("short read, read %d samples\n", (int)r);
            return -1;
        }

        if ((snd_pcm_uframes_t)filled + mic_period >= (snd_pcm_uframes_t)n) {
            int32_t take = n - filled;
            memcpy(dst + filled, mic_period_buf, (size_t)take * sizeof(int16_t));
            mic_rest_off = take;
            mic_rest_cnt = (int32_t)(mic_period - (snd_pcm_uframes_t)take);
            break;
        }
        memcpy(dst + filled, mic_period_buf, mic_period * sizeof(int16_t));
        filled += (int32_t)mic_period;
    }

    if ((ts_asr_dbg_flag & ASR_DBG_MICRAW) && mic_raw_fw != NULL) {
        fwrite(dst, sizeof(int16_t), (size_t)n, mic_raw_fw);
        printf(".");
    }
    return n;
}

void mic_clear(void)
{
    mic_rest_off = 0;
    mic_rest_cnt = 0;
    if (mic_raw_fw != NULL) {
        fclose(mic_raw_fw);
        mic_raw_fw = NULL;
    }
    if (ts_asr_dbg_flag & ASR_DBG_MICRAW)
        mic_raw_fw = fopen("micraw.pcm", "w");
}

void mic_deinit(void)
{
    // Closed whatever the mask says now, so a file opened under bit 0x01 is never left open.
    if (mic_raw_fw != NULL) {
        fclose(mic_raw_fw);
        mic_raw_fw = NULL;
    }
    if (mic_handle != NULL) {
        puts("pcm dev deinit");
        snd_pcm_drain(mic_handle);
        snd_pcm_close(mic_handle);
        mic_handle = NULL;
    }
    free(mic_period_buf);
    mic_period_buf = NULL;
    mic_period = 0;
    mic_rest_off = 0;
    mic_rest_cnt = 0;
}

void _Sleep(int32_t ms)
{
    struct timeval tv;
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000;
    select(0, NULL, NULL, NULL, &tv);
}

// Bench check on the board, called by nothing: five blocks from the first sound card into
// "micraw.pcm".
void mic_test(void)
{
    static int16_t block[12288];
    ts_asr_dbg_flag |= ASR_DBG_MICRAW;
    int32_t res = mic_init("hw:0,0");
    printf("mic init res=%d\n", res);
    if (res != 0)
        return;
    for (int i = 0; i < 5; i++)
        mic_read(block, 12288);
    mic_deinit();
}
