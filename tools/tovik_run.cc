// Runs the engine over an audio file with an acoustic model and prints the decoders' results.
// Usage: tovik_run MODEL AUDIO [-t DEVICE_TYPE] [-p PHONE_TYPE] [-l MODEL_IN_LEN]
//                  [-s STRIP_L STRIP_R] [-a AGC] [-b BLOCKS] [-d DEBUG_MASK] [-r]
// The digit decoder is always on; each block prints "dig: TEXT", -r adds the best syllable of
// every candidate frame. The last line is "digits: TEXT", the final reading.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "asr_lib/ts_asr.h"

static std::string l_last_text;

static int32_t on_digits(void *data, int32_t)
{
    l_last_text = (const char *)data;
    printf("dig: %s\n", l_last_text.c_str());
    return 0;
}

static int32_t on_raw(void *data, int32_t len)
{
    const pnyp_t *f = (const pnyp_t *)data;
    const char *const *vocab;
    int32_t cnt;
    ts_asr_get_am_vocab(&vocab, &cnt);
    printf("raw:");
    for (int32_t i = 0; i < len; i++)
        printf(" %s", vocab[f[i * AM_TOPK].idx]);
    printf("\n");
    return 0;
}

int main(int argc, char **argv)
{
    if (argc < 3) {
        fprintf(stderr,
                "usage: %s MODEL AUDIO [-t DEVICE_TYPE] [-p PHONE_TYPE] [-l MODEL_IN_LEN]\n"
                "       [-s STRIP_L STRIP_R] [-a AGC] [-b BLOCKS] [-d DEBUG_MASK] [-r]\n",
                argv[0]);
        return 2;
    }
    asr_args_t args = {argv[1], 192, 6, 6, 2, 1};
    int32_t dev = ASR_DEV_WAV, blocks = 1000000, dbg = 0;
    bool raw = false;
    for (int i = 3; i < argc; i++) {
        const char *o = argv[i];
        bool has1 = i + 1 < argc;
        if (!strcmp(o, "-t") && has1)
            dev = atoi(argv[++i]);
        else if (!strcmp(o, "-p") && has1)
            args.phone_type = atoi(argv[++i]);
        else if (!strcmp(o, "-l") && has1)
            args.model_in_len = atoi(argv[++i]);
        else if (!strcmp(o, "-s") && i + 2 < argc) {
            args.strip_l = atoi(argv[++i]);
            args.strip_r = atoi(argv[++i]);
        } else if (!strcmp(o, "-a") && has1)
            args.agc = atoi(argv[++i]);
        else if (!strcmp(o, "-b") && has1)
            blocks = atoi(argv[++i]);
        else if (!strcmp(o, "-d") && has1)
            dbg = (int32_t)strtol(argv[++i], nullptr, 0);
        else if (!strcmp(o, "-r"))
            raw = true;
        else {
            fprintf(stderr, "unknown option %s\n", o);
            return 2;
        }
    }
    if (ts_asr_init(dev, argv[2], &args, dbg) != 0)
        return 1;
    decoder_dig_args_t dig = {640};
    if (ts_asr_decoder_cfg(DECODER_TYPE_DIG, on_digits, &dig, 1) != 0 ||
        (raw && ts_asr_decoder_cfg(DECODER_TYPE_RAW, on_raw, nullptr, 0) != 0)) {
        ts_asr_deinit();
        return 1;
    }
    int32_t done = ts_asr_run(blocks);
    ts_asr_deinit();
    printf("blocks: %d\n", done);
    printf("digits: %s\n", l_last_text.c_str());
    return done > 0 ? 0 : 1;
}
