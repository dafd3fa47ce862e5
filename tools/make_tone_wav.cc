// Writes a 16 kHz mono WAV file of tone and silence segments.
// Usage: make_tone_wav OUT.wav HZ:MS ...   (HZ 0 is silence)
#include <stdio.h>

#include "tools/tone_model.h"

int main(int argc, char **argv)
{
    if (argc < 3) {
        fprintf(stderr, "usage: %s OUT.wav HZ:MS ...  (HZ 0 = silence)\n", argv[0]);
        return 2;
    }
    std::vector<tone_model::Segment> segs;
    for (int i = 2; i < argc; i++) {
        std::string hz;
        double ms = 0;
        if (!tone_model::parse_pair(argv[i], hz, ms) || ms < 0) {
            fprintf(stderr, "bad segment \"%s\"\n", argv[i]);
            return 2;
        }
        segs.push_back({atof(hz.c_str()), (int)ms});
    }
    if (!tone_model::write_wav(argv[1], tone_model::tone_samples(segs))) {
        fprintf(stderr, "cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
