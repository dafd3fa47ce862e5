// Digit decoder: classifies each candidate frame into a digit, a number unit, the point or
// blank, keeps the classes of the last 64 output frames and reads them back as a short text.
#include <float.h>
#include <stdio.h>
#include <string.h>

#include "asr_lib/asr_param.h"
#include "asr_lib/decoder/decoder.h"
#include "asr_lib/decoder/decoder_dig.h"

#define DIG_CLASS_CNT 16
#define DIG_BLANK 15
#define DIG_ROW_LEN 5
#define DIG_HIST_LEN 64
#define DIG_UNUSED 2000

// Every character of the text needs its own history entry, so 64 characters and the NUL
// always fit, whatever the threshold.
#define DIG_TEXT_LEN (DIG_HIST_LEN + 1)

static const char digit_char[DIG_CLASS_CNT] = {'0', '1', '2', '3', '4', '5', '6', '7',
                                               '8', '9', 'S', 'B', 'Q', 'W', '.', '_'};
static const float digit_cvt_gate[DIG_CLASS_CNT] = {0.2f, 0.2f, 0.2f, 0.2f, 0.2f, 0.2f,
                                                    0.2f, 0.2f, 0.2f, 0.2f, 0.2f, 0.2f,
                                                    0.2f, 0.2f, 0.2f, 0.2f};
// Toned-vocabulary indices of the syllables of each class.
static const uint16_t digit_cvt_tbl[DIG_CLASS_CNT][DIG_ROW_LEN] = {
    {130, 281, 23, DIG_UNUSED, DIG_UNUSED},               // ling2 lin2 ren2
    {8, 337, DIG_UNUSED, DIG_UNUSED, DIG_UNUSED},         // yi1 yao1
    {78, DIG_UNUSED, DIG_UNUSED, DIG_UNUSED, DIG_UNUSED}, // er4
    {88, 255, DIG_UNUSED, DIG_UNUSED, DIG_UNUSED},        // san1 shan1
    {145, 2, DIG_UNUSED, DIG_UNUSED, DIG_UNUSED},         // si4 shi4
    {60, DIG_UNUSED, DIG_UNUSED, DIG_UNUSED, DIG_UNUSED}, // wu3
    {161, DIG_UNUSED, DIG_UNUSED, DIG_UNUSED, DIG_UNUSED},// liu4
    {113, DIG_UNUSED, DIG_UNUSED, DIG_UNUSED, DIG_UNUSED},// qi1
    {137, DIG_UNUSED, DIG_UNUSED, DIG_UNUSED, DIG_UNUSED},// ba1
    {105, DIG_UNUSED, DIG_UNUSED, DIG_UNUSED, DIG_UNUSED},// jiu3
    {11, DIG_UNUSED, DIG_UNUSED, DIG_UNUSED, DIG_UNUSED}, // shi2
    {211, DIG_UNUSED, DIG_UNUSED, DIG_UNUSED, DIG_UNUSED},// bai3
    {343, DIG_UNUSED, DIG_UNUSED, DIG_UNUSED, DIG_UNUSED},// qian1
    {362, DIG_UNUSED, DIG_UNUSED, DIG_UNUSED, DIG_UNUSED},// wan4
    {38, DIG_UNUSED, DIG_UNUSED, DIG_UNUSED, DIG_UNUSED}, // dian3
    {0, 0, 0, 0, 0},                                      // blank: summed, never chosen
};

static asr_cb_t dig_cb;
static uint8_t dig_hist[DIG_HIST_LEN];
static char dig_text[DIG_TEXT_LEN];
static uint8_t dig_blank_thr = 10;



int32_t is_in_mono(int32_t idx, const uint16_t *row, uint8_t len)
{
    for (uint8_t i = 0; i < len; i++)
        if (idx == (int32_t)row[i])
            return 1;
    return 0;
}

float cal_mono_p(const pnyp_t *cands, uint8_t cnt, const uint16_t *row, uint8_t row_len)
{
    float sum = 0.0f;
    for (uint8_t k = 0; k < cnt; k++)
        if (is_in_mono(cands[k].idx, row, row_len))
            sum += cands[k].p;
    return sum;
}

int32_t _get_maxf(const float *v, int32_t cnt)
{
    // Start at the smallest normal float: ties keep the lower class and an all-zero frame
    // picks class 0, which the gate then turns into blank.
    float best = FLT_MIN;
    int32_t bi = 0;
    for (int32_t i = 0; i < cnt; i++)
        if (v[i] > best) {
            best = v[i];
            bi = i;
        }
    return bi;
}

void decode_pny2digit(const pnyp_t *frames, int32_t n, uint8_t *classes)
{
    for (int32_t f = 0; f < n; f++) {
        const pnyp_t *c = frames + (size_t)f * AM_TOPK;
        float sum[DIG_CLASS_CNT];
        for (int32_t k = 0; k < DIG_CLASS_CNT; k++)
            sum[k] = cal_mono_p(c, AM_TOPK, digit_cvt_tbl[k], DIG_ROW_LEN);
        int32_t b = _get_maxf(sum, DIG_BLANK);
        classes[f] = sum[b] > digit_cvt_gate[b] ? (uint8_t)b : (uint8_t)DIG_BLANK;
    }
}

void decode_digit(const pnyp_t *frames, int32_t n, char **text, uint8_t **hist)
{
    // A block may fill at most the whole history; a longer one keeps its newest frames.
    if (n > DIG_HIST_LEN) {
        frames += (size_t)(n - DIG_HIST_LEN) * AM_TOPK;
        n = DIG_HIST_LEN;
    }
    if (n > 0) {
        uint8_t cls[DIG_HIST_LEN];
        decode_pny2digit(frames, n, cls);
        memmove(dig_hist, dig_hist + n, DIG_HIST_LEN - n);
        memcpy(dig_hist + DIG_HIST_LEN - n, cls, n);
    }

    memset(dig_text, 0, sizeof dig_text);
    size_t len = 0;
    uint8_t prev = DIG_BLANK, run = 0;
    for (int32_t i = 0; i < DIG_HIST_LEN; i++) {
        uint8_t c = dig_hist[i];
        if (c == DIG_BLANK) {
            run++;
        } else {
            if (run > dig_blank_thr)
                dig_text[len++] = '_';
            run = 0;
            if (c != prev)
                dig_text[len++] = digit_char[c];
        }
        prev = c;
    }
    if (run > dig_blank_thr)
        dig_text[len++] = '_';
    *text = dig_text;
    *hist = dig_hist;
}

int32_t decoder_dig_init(asr_cb_t cb, void *args, int32_t words)
{
    (void)words;
    // A refused start leaves the decoder stopped: a callback from an earlier start must not
    // go on receiving texts under settings the caller has just tried to replace.
    if (!args) {
        puts("decoder_dig_init: no argument record");
        decoder_dig_deinit();
        return -1;
    }
    // The history holds 64 frames; a block larger than that could never be read back.
    if (asrp.valid_frames > DIG_HIST_LEN) {
        printf("decoder_dig_init: %d frames per block exceed the %d-frame history\n",
               asrp.valid_frames, DIG_HIST_LEN);
        decoder_dig_deinit();
        return -1;
    }
    int32_t blank_ms = ((const decoder_dig_args_t *)args)->blank_ms;
    dig_cb = cb;
    printf("decoder_dig_init get arg0 %d\n", blank_ms);
    dig_blank_thr = (uint8_t)(blank_ms / (ASR_OUT_SAMPLES * 1000 / ASR_SAMPLE_RATE));
    decoder_dig_clear();
    return 0;
}

void decoder_dig_deinit(void)
{
    decoder_dig_clear();
    dig_cb = NULL;
}

void decoder_dig_run(pnyp_t *frames)
{
    if (!dig_cb || !frames)
        return;
    char *text;
    uint8_t *hist;
    decode_digit(frames, asrp.valid_frames, &text, &hist);
    dig_cb(text, (int32_t)strlen(text));
}

void decoder_dig_clear(void)
{
    memset(dig_hist, DIG_BLANK, sizeof dig_hist);
}


