/*
 * Opens the engine on a WAV file made from tone segments, discarding what the open prints.
 */
#include "tests/support/tone_engine.h"

#include "asr_lib/ts_asr.h"
#include "tests/support/test_support.h"

namespace tovik_test {

int32_t open_tone_engine(const std::string &dir, const std::vector<tone_model::Segment> &segs)
{
    std::string wav = dir + "/in.wav", model = dir + "/am";
    if (!tone_model::write_wav(wav, tone_model::tone_samples(segs)))
        return -1;
    asr_args_t a = {model.c_str(), 192, 6, 6, 2, 1};
    // Discards the open's output and restores standard output on return.
    StdoutCapture out;
    return ts_asr_init(ASR_DEV_WAV, wav.c_str(), &a, 0);
}

} // namespace tovik_test
