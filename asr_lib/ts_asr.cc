// The engine's function API: opens the engine on a source and a model, runs the block loop
// (front end, acoustic stage, decoders) and closes it again.
#include "asr_lib/ts_asr.h"

#include <stdio.h>

#include "asr_lib/am/am.h"
#include "asr_lib/am/am_model.h"
#include "asr_lib/am/am_vocab.h"
#include "asr_lib/asr_param.h"
#include "asr_lib/decoder/decoder.h"
#include "asr_lib/device/asr_dev.h"
#include "asr_lib/preprocess/pp.h"

// The engine is a set of file-scope singletons; these flags keep calls made outside the
// calling order away from buffers that are not there (before an open, after a close, after a
// failed source swap).
static bool l_open;       // acoustic stage loaded, decoders may be added
static bool l_has_source; // front end and source up
// Depth of ts_asr_run / ts_asr_wfst_run on the stack: a decoder callback runs inside them and
// must not pull the engine out from under the loop that called it.
static int l_busy;

// Holds l_busy up for one block loop, also when a callback leaves it by an exception (a C++
// caller's, or one that a binding lets through): the engine must not refuse every later call.
namespace {
struct busy_scope {
    busy_scope() { l_busy++; }
    ~busy_scope() { l_busy--; }
    busy_scope(const busy_scope &) = delete;
    busy_scope &operator=(const busy_scope &) = delete;
};
} // namespace

static asr_dev_t *choose_dev(int32_t device_type)
{
    switch (device_type) {
    case ASR_DEV_PCM:
        return &dev_pcm;
    case ASR_DEV_MIC:
        return &dev_mic;
    case ASR_DEV_WAV:
        return &dev_wav;
    default:
        return NULL;
    }
}

// What a caller's source record lacks, or null when it is whole. The front end calls every
// operation unchecked (the close at the latest), so a missing one is refused before anything
// starts rather than found through a null pointer later.
static const char *custom_source_error(const asr_dev_t *dev)
{
    if (!dev)
        return "custom source has no record";
    if (!dev->init)
        return "custom source has no init operation";
    if (!dev->read)
        return "custom source has no read operation";
    if (!dev->clear)
        return "custom source has no clear operation";
    if (!dev->deinit)
        return "custom source has no deinit operation";
    return NULL;
}

// Picks the source and starts the front end on it; 0 or -1 after saying why.
static int32_t open_source(int32_t device_type, const char *device_name, bool allow_custom)
{
    asr_dev_t *dev;
    if (device_type == ASR_DEV_CUSTOM && allow_custom) {
        // The caller's record travels in place of the name.
        dev = (asr_dev_t *)(void *)device_name;
        if (const char *why = custom_source_error(dev)) {
            puts(why);
            return -1;
        }
    } else {
        dev = choose_dev(device_type);
        if (!dev) {
            printf("error device type %d\n", device_type);
            return -1;
        }
    }
    if (pp_init(dev, device_name) != 0) {
        puts("pp_init error!");
        return -1;
    }
    return 0;
}

static bool geometry_ok(void)
{
    const char *why = asr_geometry_error(&asrp);
    // The model's output rows must fit the runner's buffer even with the smaller vocabulary;
    // refused here, before the front end sizes its windows for a model that cannot exist.
    if (!why && (int64_t)asrp.out_frames * AM_PNY_VOCAB_CNT > AM_OUT_BUF_SIZE)
        why = "model_in_len too large for the model output buffer";
    if (why) {
        printf("ts_asr_init: bad geometry (model_in_len %d, strip_l %d, strip_r %d): %s\n",
               asrp.model_in_len, asrp.strip_l, asrp.strip_r, why);
        return false;
    }
    return true;
}

int32_t ts_asr_init(int32_t device_type, const char *device_name, const asr_args_t *args,
                    int32_t dbg_flag)
{
    // Open engine: the geometry that every buffer was sized from must not change under it.
    if (l_busy) {
        puts("ts_asr_init: refused inside a decoder callback");
        return -1;
    }
    if (l_open) {
        puts("ts_asr_init: refused, engine already open");
        return -1;
    }
    if (!args || !args->model_name) {
        puts("ts_asr_init: no model record");
        return -1;
    }
    ts_asr_dbg_flag = dbg_flag;
    cal_asr_param(args);
    if (!geometry_ok())
        return -1;

    if (open_source(device_type, device_name, true) != 0)
        return -1;
    int32_t ret = am_init(asrp.model_name, asrp.phone_type);
    if (ret != 0) {
        puts("am_init error!");
        pp_deinit();
        return ret;
    }
    l_open = true;
    l_has_source = true;
    return 0;
}

void ts_asr_deinit(void)
{
    if (l_busy) {
        puts("ts_asr_deinit: refused inside a decoder callback");
        return;
    }
    if (!l_open)
        return;
    decoder_deinit(DECODER_TYPE_ALL);
    am_deinit();
    if (l_has_source)
        pp_deinit();
    l_has_source = false;
    l_open = false;
}

int32_t ts_asr_decoder_cfg(int32_t type, asr_cb_t cb, void *args, int32_t words)
{
    if (!cb) {
        // Removing is always safe: a stopped decoder holds nothing.
        decoder_deinit(type);
        return 0;
    }
    // Decoders size themselves from the geometry and the vocabulary of an open engine.
    if (!l_open) {
        puts("ts_asr_decoder_cfg: engine not open");
        return -1;
    }
    return decoder_init(type, cb, args, words);
}

void ts_asr_clear(void)
{
    if (!l_open)
        return;
    if (l_has_source)
        pp_clear();
    decoder_clear();
}

int32_t ts_asr_set_dev(int32_t device_type, const char *device_name)
{
    if (!l_open) {
        puts("ts_asr_set_dev: engine not open");
        return -1;
    }
    if (l_has_source)
        pp_deinit();
    l_has_source = false;

    if (open_source(device_type, device_name, false) != 0)
        return -1;
    l_has_source = true;
    decoder_clear();
    return 0;
}

int32_t ts_asr_run(int32_t frame)
{
    if (l_busy) {
        // A nested run would overwrite the mel window and the candidate frames that the
        // outer block's decoders are still reading.
        puts("ts_asr_run: refused inside a decoder callback");
        return 0;
    }
    int32_t count = 0;
    busy_scope busy;
    while (count < frame) {
        // Re-checked every block: a callback may have swapped the source and failed.
        if (!l_open || !l_has_source)
            break;
        uint8_t *mel = pp_get();
        if (!mel)
            break;
        pnyp_t *frames = am_run(mel);
        if (!frames)
            break;
        decoder_run(frames);
        count++;
    }
    return count;
}

int32_t ts_asr_get_frame_time(void)
{
    return (int32_t)((int64_t)asrp.hop_samples * 1000 / ASR_SAMPLE_RATE);
}

int32_t ts_asr_kws_reg_similar(const char *pny, const char **similar, int32_t n)
{
    // The spotter refuses a registration while it has no similar table (not started).
    return decoder_kws_reg_similar(pny, similar, n);
}

void ts_asr_get_am_vocab(const char *const **vocab, int32_t *cnt)
{
    if (vocab)
        *vocab = am_vocab;
    if (cnt)
        *cnt = asrp.vocab_cnt;
}

void ts_asr_wfst_run(pnyp_t *frames)
{
    if (!l_open || !frames)
        return;
    if (l_busy) {
        puts("ts_asr_wfst_run: refused inside a decoder callback");
        return;
    }
    busy_scope busy;
    decoder_run(frames);
}
