#include "asr_lib/asr_param.h"

#include <stdio.h>

asr_param_t asrp;
int32_t ts_asr_dbg_flag;

void cal_asr_param(const asr_args_t *args)
{
    asrp.model_name = args->model_name;
    asrp.model_in_len = args->model_in_len;
    asrp.strip_l = args->strip_l;
    asrp.strip_r = args->strip_r;
    asrp.phone_type = args->phone_type;
    asrp.agc = args->agc;
    asrp.vocab_cnt = -1;
    // A window of n mel frames needs n hops plus the last frame's overlap past its hop.
    const int32_t overlap = ASR_MEL_WINDOW - ASR_MEL_HOP;
    asrp.out_frames = asrp.model_in_len / ASR_MEL_PER_OUT;
    asrp.valid_frames = asrp.out_frames - asrp.strip_l - asrp.strip_r;
    asrp.win_samples = asrp.model_in_len * ASR_MEL_HOP + overlap;
    asrp.hop_samples = asrp.valid_frames * ASR_OUT_SAMPLES;
    asrp.keep_samples = (asrp.strip_l + asrp.strip_r) * ASR_OUT_SAMPLES + overlap;
}

uint32_t utils_cal_dt_us(struct timespec t0, struct timespec t1)
{
    // 32-bit arithmetic on purpose: the result wraps like the board's, and callers only time
    // short steps. Unsigned intermediates keep the wrap defined.
    uint32_t s0 = (uint32_t)t0.tv_sec, s1 = (uint32_t)t1.tv_sec;
    int32_t ns0 = (int32_t)t0.tv_nsec, ns1 = (int32_t)t1.tv_nsec;
    if (ns1 < ns0)
        return (s1 - s0 - 1u) * 1000000u + (uint32_t)((ns1 + 1000000000 - ns0) / 1000);
    return (s1 - s0) * 1000000u + (uint32_t)((ns1 - ns0) / 1000);
}

struct timespec utils_now(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t;
}

void utils_time_line(const char *label, struct timespec *t0)
{
    struct timespec t1 = utils_now();
    printf("%s use %.3f ms\n", label, utils_cal_dt_us(*t0, t1) / 1000.0);
    *t0 = utils_now();
}
