// Runs the engine over an audio file or capture device with an acoustic model and prints the
// digit decoder's readings. See usage() for the options.
#include <stdio.h>
#include <string.h>

#include <string>

#include "asr_lib/ts_asr.h"
#include "tools/cli_args.h"

// The digit decoder's text slides with its 4-second history: trailing silence empties it
// again, so the summary keeps the longest reading of the run rather than the last.
static std::string l_longest_text;

// data is the decoder's current text. Only a strictly longer text replaces the kept reading, so on
// a tie the earlier reading stays.
static int32_t on_digits(void *data, int32_t)
{
    const char *text = (const char *)data;
    if (strlen(text) > l_longest_text.size())
        l_longest_text = text;
    printf("dig: %s\n", text);
    return 0;
}

// data holds len candidate frames of AM_TOPK entries each. The first entry of each frame is
// printed as that frame's syllable.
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

static void usage(FILE *to, const char *prog)
{
    fprintf(to,
            "usage: %s MODEL AUDIO [options]\n"
            "  MODEL        the acoustic model's prefix: MODEL.param and MODEL.bin\n"
            "  AUDIO        a file (device types 0 and 2) or an ALSA device name (type 1)\n"
            "options:\n"
            "  -t TYPE      device type: 0 raw PCM file (16 kHz mono 16-bit, no header),\n"
            "               1 ALSA capture, 2 WAV file (16 kHz mono); default 2\n"
            "  -p PHONE     phone type: 1 toneless syllables (408), 2 toned (1250); default 2\n"
            "  -l LEN       mel frames in the model's input window; default 192\n"
            "  -s L R       output frames dropped at the start and the end of each inference;\n"
            "               default 6 6\n"
            "  -a AGC       per-frame gain control: 0 off, 1 on; default 1\n"
            "  -b BLOCKS    the most blocks to run; default: until the audio ends\n"
            "  -d MASK      debug mask (decimal, or hexadecimal with 0x); default 0\n"
            "  -r           also print the best syllable of every candidate frame\n"
            "  -h, --help   print this text\n"
            "Each block prints \"dig: TEXT\", the digit reading of the last 4 seconds. The run\n"
            "ends with \"blocks: N\" and \"digits: TEXT\", the longest reading of the run.\n",
            prog);
}

int main(int argc, char **argv)
{
    // --help and -h are honoured anywhere in the arguments, before the argument count is checked.
    for (int i = 1; i < argc; i++)
        if (!strcmp(argv[i], "--help") || !strcmp(argv[i], "-h")) {
            usage(stdout, argv[0]);
            return 0;
        }
    if (argc < 3) {
        usage(stderr, argv[0]);
        return 2;
    }
    // These positional values match the defaults that usage() lists for -l, -s, -p and -a.
    asr_args_t args = {argv[1], 192, 6, 6, 2, 1};
    int32_t dev = ASR_DEV_WAV, blocks = 1000000, dbg = 0;
    bool raw = false;
    // Options begin after MODEL and AUDIO.
    for (int i = 3; i < argc; i++) {
        const char *o = argv[i];
        // Each option's values and where they go; -d alone also reads hexadecimal.
        int32_t *dst[2] = {nullptr, nullptr};
        int base = 10;
        // Base 0 lets -d take 0x hexadecimal and leading-0 octal as well as decimal.
        if (!strcmp(o, "-t"))
            dst[0] = &dev;
        else if (!strcmp(o, "-p"))
            dst[0] = &args.phone_type;
        else if (!strcmp(o, "-l"))
            dst[0] = &args.model_in_len;
        else if (!strcmp(o, "-s"))
            dst[0] = &args.strip_l, dst[1] = &args.strip_r;
        else if (!strcmp(o, "-a"))
            dst[0] = &args.agc;
        else if (!strcmp(o, "-b"))
            dst[0] = &blocks;
        else if (!strcmp(o, "-d"))
            dst[0] = &dbg, base = 0;
        else if (!strcmp(o, "-r")) {
            raw = true;
            continue;
        } else {
            fprintf(stderr, "%s: unknown option %s (try --help)\n", argv[0], o);
            return 2;
        }
        // -s fills two destinations. For the other options dst[1] stays null, so the loop stops
        // after one value.
        for (int32_t *d : dst) {
            if (!d)
                break;
            // i moves past each value consumed, so the outer loop resumes after an option's
            // values.
            if (++i >= argc) {
                fprintf(stderr, "%s: %s needs %s\n", argv[0], o,
                        dst[1] ? "two whole numbers" : "a whole number");
                return 2;
            }
            if (!cli_args::parse_int32(argv[i], *d, base)) {
                fprintf(stderr, "%s: %s needs a whole number, not \"%s\"\n", argv[0], o, argv[i]);
                return 2;
            }
        }
    }
    // The custom device type takes a source record in place of a name, and a command line cannot
    // supply one.
    if (dev == ASR_DEV_CUSTOM) {
        fprintf(stderr,
                "%s: device type %d hands the engine a source record in place of a name; it "
                "needs a program that links the engine\n",
                argv[0], dev);
        return 2;
    }
    if (ts_asr_init(dev, argv[2], &args, dbg) != 0)
        return 1;
    decoder_dig_args_t dig = {640};
    // The digit decoder is always configured; the raw one only with -r. If either fails, the
    // engine is shut down before exiting.
    if (ts_asr_decoder_cfg(DECODER_TYPE_DIG, on_digits, &dig, 1) != 0 ||
        (raw && ts_asr_decoder_cfg(DECODER_TYPE_RAW, on_raw, nullptr, 0) != 0)) {
        ts_asr_deinit();
        return 1;
    }
    // The count returned is printed as the number of blocks run. The exit status is 0 only when
    // that count is above zero.
    int32_t done = ts_asr_run(blocks);
    ts_asr_deinit();
    printf("blocks: %d\n", done);
    printf("digits: %s\n", l_longest_text.c_str());
    return done > 0 ? 0 : 1;
}
