// Decoder dispatcher: the one place that names every result decoder, and the raw decoder.
#include "asr_lib/decoder/decoder.h"

#include <stdio.h>

#include "asr_lib/asr_param.h"

namespace {

struct decoder_ops_t {
    int32_t type;
    int32_t (*init)(asr_cb_t cb, void *args, int32_t words);
    void (*deinit)(void);
    void (*run)(pnyp_t *frames);
    void (*clear)(void);
};

// A block has no use for the large-vocabulary decoder's result.
void wfst_run(pnyp_t *frames) { decoder_wfst_run(frames); }

// Start, stop, run and clear all go in this order, so the callbacks of one block arrive as raw,
// digit, large vocabulary, keyword. The keyword spotter counts a block's frames even while
// inactive.
const decoder_ops_t l_decoders[] = {
    {DECODER_TYPE_RAW, decoder_raw_init, decoder_raw_deinit, decoder_raw_run, decoder_raw_clear},
    {DECODER_TYPE_DIG, decoder_dig_init, decoder_dig_deinit, decoder_dig_run, decoder_dig_clear},
    {DECODER_TYPE_WFST, decoder_wfst_init, decoder_wfst_deinit, wfst_run, decoder_wfst_clear},
    {DECODER_TYPE_KWS, decoder_kws_init, decoder_kws_deinit, decoder_kws_run, decoder_kws_clear},
};

} // namespace

int32_t decoder_init(int32_t type, asr_cb_t cb, void *args, int32_t words)
{
    for (const decoder_ops_t &d : l_decoders)
        if (d.type == type)
            return d.init(cb, args, words);
    printf("decoder type %d not support\n", type);
    return -1;
}

void decoder_deinit(int32_t mask)
{
    for (const decoder_ops_t &d : l_decoders)
        if (mask & d.type)
            d.deinit();
}

void decoder_run(pnyp_t *frames)
{
    for (const decoder_ops_t &d : l_decoders)
        d.run(frames);
}

void decoder_clear(void)
{
    for (const decoder_ops_t &d : l_decoders)
        d.clear();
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
