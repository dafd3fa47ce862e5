#include "asr_lib/preprocess/pp.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "asr_lib/asr_param.h"
#include "asr_lib/preprocess/agc.h"
#include "asr_lib/preprocess/mel.h"

enum { HOP = ASR_MEL_HOP, FRAMES_PER_OUT = ASR_MEL_PER_OUT };

asr_dev_t *asr_dev;
FILE *pp_fw;

static int16_t *l_wav_buf;
static int16_t *l_wav_buf_agc;
static uint8_t *l_mel_buf;
// The sample before the next mel frame. It survives resets on purpose: the first frame after
// a clear takes its previous sample from before it, as the model's training data did.
static int16_t l_last_sample;

// The geometry the buffers were sized for, taken once at open, so that a later change of asrp
// can never make a block reach outside them.
static int32_t l_win_samples, l_hop_samples, l_keep_samples;
static int32_t l_in_len, l_kept_frames, l_new_frames;
// Whether the source's init succeeded and its deinit is still owed.
static bool l_dev_open;

static void release_buffers(void)
{
    free(l_mel_buf);
    free(l_wav_buf);
    free(l_wav_buf_agc);
    l_mel_buf = nullptr;
    l_wav_buf = nullptr;
    l_wav_buf_agc = nullptr;
}

int32_t pp_init(asr_dev_t *source, const char *name)
{
    // Opening over an open front end replaces it rather than leaking its buffers and source.
    if (l_mel_buf || l_dev_open)
        pp_deinit();
    asr_dev = source;
    // Refused before the source is touched: the windows are sized from this geometry, and one
    // with no valid frame or negative strips would move samples outside them.
    if (!source || asr_geometry_error(&asrp) != NULL)
        return -1;
    int32_t res = source->init(name);
    if (res != 0)
        return res;
    l_dev_open = true;

    l_win_samples = asrp.win_samples;
    l_hop_samples = asrp.hop_samples;
    l_keep_samples = asrp.keep_samples;
    l_in_len = asrp.model_in_len;
    l_kept_frames = FRAMES_PER_OUT * (asrp.strip_l + asrp.strip_r);
    l_new_frames = FRAMES_PER_OUT * asrp.valid_frames;

    l_wav_buf = (int16_t *)malloc((size_t)l_win_samples * sizeof(int16_t));
    l_wav_buf_agc = (int16_t *)malloc((size_t)l_win_samples * sizeof(int16_t));
    l_mel_buf = (uint8_t *)malloc((size_t)l_in_len * MEL_BINS);
    if (!l_wav_buf || !l_wav_buf_agc || !l_mel_buf) {
        release_buffers();
        source->deinit();
        l_dev_open = false;
        return -1;
    }
    pp_clear();
    enable_agc(asrp.agc);
    if (ts_asr_dbg_flag & ASR_DBG_MICPCM) {
        if (pp_fw)
            fclose(pp_fw);
        pp_fw = fopen("mic.pcm", "w");
    }
    return 0;
}

void cal_mel_buf(const int16_t *samples, uint8_t *mel, int32_t count)
{
    for (int32_t i = 0; i < count; i++) {
        const int16_t *frame = samples + HOP * i;
        mel_compute(frame, mel + MEL_BINS * i, i == 0 ? l_last_sample : frame[-1]);
        l_last_sample = frame[HOP - 1];
    }
}

uint8_t *pp_get(void)
{
    if (!l_mel_buf || !l_dev_open) {
        // Closed, e.g. after a failed change of source: there is nothing to read from.
        puts("read device error or runout!");
        return nullptr;
    }
    memmove(l_wav_buf, l_wav_buf + l_hop_samples, (size_t)l_keep_samples * sizeof(int16_t));
    if (asr_dev->read(l_wav_buf + l_keep_samples, l_hop_samples) <= 0) {
        puts("read device error or runout!");
        return nullptr;
    }

    struct timespec t0 = utils_now();
    memcpy(l_wav_buf_agc, l_wav_buf, (size_t)l_win_samples * sizeof(int16_t));
    agcProcess(l_wav_buf_agc, ASR_SAMPLE_RATE, MEL_FRAME_LEN, 2);
    if (ts_asr_dbg_flag & ASR_DBG_PP_TIME)
        utils_time_line("AGC", &t0);

    memmove(l_mel_buf, l_mel_buf + MEL_BINS * l_new_frames, (size_t)MEL_BINS * l_kept_frames);
    cal_mel_buf(l_wav_buf_agc + HOP * l_kept_frames, l_mel_buf + MEL_BINS * l_kept_frames,
                l_new_frames);
    if (ts_asr_dbg_flag & ASR_DBG_PP_TIME)
        utils_time_line("CAL_MEL", &t0);
    return l_mel_buf;
}

void pp_clear(void)
{
    if (l_dev_open)
        asr_dev->clear();
    if (l_wav_buf)
        memset(l_wav_buf, 0, (size_t)l_win_samples * sizeof(int16_t));
    if (l_mel_buf)
        memset(l_mel_buf, 0, (size_t)l_in_len * MEL_BINS);
    if ((ts_asr_dbg_flag & ASR_DBG_MICRAW) && pp_fw) {
        fclose(pp_fw);
        pp_fw = fopen("mic.pcm", "w");
    }
}

void pp_deinit(void)
{
    release_buffers();
    // Once only: a second close (the engine's close after a failed change of source) must not
    // release the source again.
    if (l_dev_open)
        asr_dev->deinit();
    l_dev_open = false;
    if ((ts_asr_dbg_flag & ASR_DBG_MICRAW) && pp_fw) {
        fclose(pp_fw);
        pp_fw = nullptr;
    }
}
