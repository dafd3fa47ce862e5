// Decoder dispatcher: the one place that names every result decoder, and the raw decoder.
#include "asr_lib/decoder/decoder.h"

#include <stdio.h>

#include "asr_lib/asr_param.h"

int32_t decoder_init(int32_t type, asr_cb_t cb, void *args, int32_t words)
{
    switch (type) {
    case DECODER_TYPE_RAW:
        return decoder_raw_init(cb, args, words);
    case DECODER_TYPE_DIG:
        return decoder_dig_init(cb, args, words);
    // DECODER_TYPE_WFST joins here when the large-vocabulary decoder exists.
    case DECODER_TYPE_KWS:
        return decoder_kws_init(cb, args, words);
    default:
        printf("decoder type %d not support\n", type);
        return -1;
    }
}

void decoder_deinit(int32_t mask)
{
    // Fixed order: raw, digit, large vocabulary, keyword.
    if (mask & DECODER_TYPE_RAW)
        decoder_raw_deinit();
    if (mask & DECODER_TYPE_DIG)
        decoder_dig_deinit();
    // (mask & DECODER_TYPE_WFST) stops here, before the keyword spotter.
    if (mask & DECODER_TYPE_KWS)
        decoder_kws_deinit();
}

void decoder_run(pnyp_t *frames)
{
    // Callbacks of one block arrive in this order: raw, digit, large vocabulary, keyword.
    decoder_raw_run(frames);
    decoder_dig_run(frames);
    // decoder_wfst_run(frames) goes here, before the keyword spotter.
    decoder_kws_run(frames); // counts the block's frames even while inactive
}

void decoder_clear(void)
{
    decoder_raw_clear();
    decoder_dig_clear();
    // decoder_wfst_clear() goes here, before the keyword spotter.
    decoder_kws_clear();
}

// Raw decoder: hands the candidate frames themselves to its callback.
static asr_cb_t l_raw_cb;

int32_t decoder_raw_init(asr_cb_t cb, void *args, int32_t words)
{
    (void)args;
    (void)words;
    l_raw_cb = cb;
    return 0;
}

void decoder_raw_deinit(void)
{
    l_raw_cb = NULL;
}

void decoder_raw_run(pnyp_t *frames)
{
    if (l_raw_cb)
        l_raw_cb(frames, asrp.valid_frames);
}

void decoder_raw_clear(void)
{
}
