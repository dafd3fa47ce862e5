// Writes a 16 kHz mono WAV file of tone and silence segments.
// Usage: make_tone_wav OUT.wav HZ:MS ...   (HZ 0 is silence)
#include <stdio.h>

#include "tools/tone_model.h"

int main(int argc, char **argv)
{
    if (argc < 3) {
        fprintf(stderr, "usage: %s OUT.wav HZ:MS ...  (HZ 0 = silence, below %d; MS whole)\n",
                argv[0], (int)tone_model::kMaxToneHz);
        return 2;
    }
    std::vector<tone_model::Segment> segs;
    // The running total is checked after each segment, so the tool stops before building samples
    // for audio that no WAV file can hold.
    long total_ms = 0;
    for (int i = 2; i < argc; i++) {
        tone_model::Segment seg;
        std::string why;
        if (!tone_model::parse_segment(argv[i], seg, why)) {
            fprintf(stderr, "bad segment \"%s\": %s\n", argv[i], why.c_str());
            return 2;
        }
        total_ms += seg.ms;
        // kMaxAudioMs is the 2 GiB limit less the 44-byte header, divided by 32 bytes per
        // millisecond of 16 kHz 16-bit audio.
        if (total_ms > tone_model::kMaxAudioMs) {
            fprintf(stderr, "the segments last more than %ld ms, which no WAV file under 2 GiB holds\n",
                    tone_model::kMaxAudioMs);
            return 2;
        }
        segs.push_back(seg);
    }
    // Exit status 1 marks a failed write; 2 marks bad arguments.
    if (!tone_model::write_wav(argv[1], tone_model::tone_samples(segs))) {
        fprintf(stderr, "cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
