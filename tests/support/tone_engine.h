// The engine opened on tones: a WAV file of tone segments read by a tone-driven test model.
#ifndef TOVIK_TESTS_TONE_ENGINE_H
#define TOVIK_TESTS_TONE_ENGINE_H

#include <stdint.h>

#include <string>
#include <vector>

#include "tools/tone_model.h"

namespace tovik_test {

// Writes dir/in.wav from the segments and opens the engine on it with the model that
// tone_model::write_model wrote as dir/am, with the default record (192, 6, 6, toned
// syllables, gain control on); what the open prints is not shown. ts_asr_init's result, or -1
// when the WAV file cannot be written.
int32_t open_tone_engine(const std::string &dir, const std::vector<tone_model::Segment> &segs);

} // namespace tovik_test

#endif
