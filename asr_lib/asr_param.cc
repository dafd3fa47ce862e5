#include "asr_lib/asr_param.h"

#include <stdint.h>
#include <stdio.h>

asr_param_t asrp;
int32_t ts_asr_dbg_flag;

namespace {

// The block geometry of three caller values, exact in 64 bits for every int32 input.
struct Geometry {
    int64_t out_frames, valid_frames, win_samples, hop_samples, keep_samples;
};

Geometry derive(int32_t model_in_len, int32_t strip_l, int32_t strip_r)
{
    // A window of n mel frames needs n hops plus the last frame's overlap past its hop.
    const int64_t overlap = ASR_MEL_WINDOW - ASR_MEL_HOP;
    Geometry g;
    g.out_frames = model_in_len / ASR_MEL_PER_OUT;
    g.valid_frames = g.out_frames - strip_l - strip_r;
    g.win_samples = (int64_t)model_in_len * ASR_MEL_HOP + overlap;
    g.hop_samples = g.valid_frames * ASR_OUT_SAMPLES;
    g.keep_samples = ((int64_t)strip_l + strip_r) * ASR_OUT_SAMPLES + overlap;
    return g;
}

// Two's-complement narrowing, the result int32 arithmetic would have wrapped to.
int32_t low32(int64_t v) { return (int32_t)(uint32_t)(uint64_t)v; }

} // namespace

void cal_asr_param(const asr_args_t *args)
{
    asrp.model_name = args->model_name;
    asrp.model_in_len = args->model_in_len;
    asrp.strip_l = args->strip_l;
    asrp.strip_r = args->strip_r;
    asrp.phone_type = args->phone_type;
    asrp.agc = args->agc;
    asrp.vocab_cnt = -1;
    const Geometry g = derive(asrp.model_in_len, asrp.strip_l, asrp.strip_r);
    asrp.out_frames = low32(g.out_frames);
    asrp.valid_frames = low32(g.valid_frames);
    asrp.win_samples = low32(g.win_samples);
    asrp.hop_samples = low32(g.hop_samples);
    asrp.keep_samples = low32(g.keep_samples);
}

const char *asr_geometry_error(const asr_param_t *p)
{
    if (p->model_in_len < ASR_MEL_PER_OUT)
        return "model_in_len below 8";
    const Geometry g = derive(p->model_in_len, p->strip_l, p->strip_r);
    if (g.win_samples > INT32_MAX)
        return "model_in_len too large";
    if (p->strip_l < 0 || p->strip_r < 0)
        return "negative strip";
    if (g.valid_frames < 1)
        return "no valid frame between the strips";
    // With at least one valid frame every derived value lies below win_samples, so all of
    // them fit; a record edited since the derivation is caught here.
    if (p->out_frames != g.out_frames || p->valid_frames != g.valid_frames ||
        p->win_samples != g.win_samples || p->hop_samples != g.hop_samples ||
        p->keep_samples != g.keep_samples)
        return "derived fields do not match model_in_len and the strips";
    return NULL;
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
