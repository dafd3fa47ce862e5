#include "asr_lib/preprocess/agc.h"

#include <stdio.h>
#include <string.h>

#include "platform/agc/webrtc_agc.h"

float agc_target_level = 0.0f;
float agc_gain = 24.0f;
float agc_limiter = 1.0f;

namespace {

const uint32_t kMaxChunk = 160; // 10 ms at 16 kHz: the library's largest band chunk

// One instance, re-initialised at the start of every call instead of created and freed per
// call: WebRtcAgc_Init resets every bit of state that the output depends on (a test holds it
// to fresh instances over a long, varied signal), and the engine calls this 96 times a block.
void *l_agc_inst;

void *agc_instance()
{
    if (!l_agc_inst)
        l_agc_inst = WebRtcAgc_Create();
    return l_agc_inst;
}

// After a failure the instance may be half set up; the next call starts with a new one.
int32_t agc_fail(const char *line)
{
    puts(line);
    WebRtcAgc_Free(l_agc_inst);
    l_agc_inst = nullptr;
    return -1;
}

bool process_chunk(void *inst, int16_t *chunk, uint32_t len, int16_t *out)
{
    const int16_t *in_bands[1] = {chunk};
    int16_t *out_bands[1] = {out};
    int32_t mic_level_out = 0;
    uint8_t saturated = 0;
    return WebRtcAgc_Process(inst, in_bands, 1, len, out_bands, 0, &mic_level_out, 0,
                             &saturated) == 0;
}

} // namespace

int32_t agcProcess(int16_t *samples, uint32_t sample_rate, uint32_t count, int16_t mode)
{
    if (!samples || count == 0)
        return -1;
    uint32_t len = sample_rate / 100;
    if (len > kMaxChunk)
        len = kMaxChunk;
    if (len == 0)
        return -1;
    // The last chunk is the len samples that end the buffer; a shorter buffer has none.
    if (count < len)
        return -1;

    void *inst = agc_instance();
    if (!inst)
        return -1;
    if (WebRtcAgc_Init(inst, 0, 255, mode, sample_rate) != 0)
        return agc_fail("WebRtcAgc_Init fail");
    WebRtcAgcConfig config;
    config.targetLevelDbfs = (int16_t)agc_target_level;
    config.compressionGaindB = (int16_t)agc_gain;
    config.limiterEnable = (uint8_t)agc_limiter;
    if (WebRtcAgc_set_config(inst, config) != 0)
        return agc_fail("WebRtcAgc_set_config fail");

    int16_t out[kMaxChunk];
    uint32_t chunks = count / len;
    for (uint32_t c = 0; c < chunks; c++) {
        int16_t *chunk = samples + c * len;
        if (!process_chunk(inst, chunk, len, out))
            return agc_fail("failed in WebRtcAgc_Process");
        memcpy(chunk, out, len * sizeof *out);
    }
    // The tail runs as a whole chunk ending at the buffer's end, so its first samples go through
    // a second time, already processed; only the new outputs are kept.
    uint32_t rest = count - chunks * len;
    if (rest > 0) {
        if (!process_chunk(inst, samples + count - len, len, out))
            return agc_fail("failed in WebRtcAgc_Process during filtering the last chunk");
        memcpy(samples + count - rest, out + len - rest, rest * sizeof *out);
    }
    return 1;
}
