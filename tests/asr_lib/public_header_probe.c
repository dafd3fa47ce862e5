/* Builds as C99, C11 and C++ with every warning an error (see CMakeLists.txt): the public
 * header must stand alone, declare only the interface, and link from a C program. */
#include "asr_lib/ts_asr.h"

#include <stdio.h>

/* The engine's internals share these names; if the public header declared any of them, these
 * definitions would clash with it. */
static int asrp, am_vocab, cal_asr_param, decoder_init, decoder_run, pp_get, dev_wav, AM_VOCAB_MAX;

static int32_t on_result(void *data, int32_t len)
{
    (void)data;
    return len;
}

static int check(int ok, const char *what)
{
    if (!ok)
        printf("FAIL: %s\n", what);
    return ok ? 0 : 1;
}

int main(void)
{
    static const char *const sentinel[1] = {"unset"};
    const char *const *vocab = sentinel;
    int32_t cnt = 99;
    int failed = 0;
    decoder_dig_args_t dig = {640};
    pnyp_t frames[AM_TOPK];
    asr_dev_t dev = {0, 0, 0, 0};
    asr_args_t args = {"no-model", 192, 6, 6, 2, 1};

    (void)asrp, (void)am_vocab, (void)cal_asr_param, (void)decoder_init, (void)decoder_run;
    (void)pp_get, (void)dev_wav, (void)AM_VOCAB_MAX, (void)dev;

    /* Before any open: every call is harmless and says so through its result. */
    ts_asr_get_am_vocab(&vocab, &cnt);
    failed += check(vocab == 0 && cnt == 0, "no syllable table before an open");
    failed += check(ts_asr_get_frame_time() == 0, "frame time 0 before an open");
    failed += check(ts_asr_run(1) == 0, "no block before an open");
    failed += check(ts_asr_decoder_cfg(DECODER_TYPE_DIG, on_result, &dig, 1) == -1,
                    "no decoder before an open");
    failed += check(ts_asr_decoder_cfg(DECODER_TYPE_ALL, 0, 0, 0) == 0, "removal always works");
    failed += check(ts_asr_set_dev(ASR_DEV_WAV, "x.wav") == -1, "no source swap before an open");
    failed += check(ts_asr_kws_reg_similar("ni3", 0, 0) == -1, "no similar row without spotter");
    ts_asr_wfst_run(frames);
    ts_asr_clear();
    ts_asr_deinit();
    failed += check(ts_asr_dbg_flag == 0, "debug mask 0 at load");
    failed += check(sizeof(pnyp_t) == 8 && ASR_OUT_SAMPLES == 1024, "record and frame sizes");

    /* A refused open still derives the geometry and stores the mask. */
    failed += check(ts_asr_init(3, "x", &args, ASR_DBG_AM_DUMP) == -1, "device type 3 refused");
    ts_asr_get_am_vocab(&vocab, &cnt);
    failed += check(ts_asr_get_frame_time() == 768 && cnt == -1 &&
                        ts_asr_dbg_flag == ASR_DBG_AM_DUMP,
                    "geometry and mask after a refused open");

    printf("%d passed, %d failed\n", 11 - failed, failed);
    return failed != 0;
}
