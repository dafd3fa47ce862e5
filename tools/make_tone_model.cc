// Writes a test acoustic model whose syllables answer to tones.
// Usage: make_tone_model PREFIX [-p PHONE_TYPE] [-l MODEL_IN_LEN] SYLLABLE:HZ ...
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "tools/tone_model.h"

int main(int argc, char **argv)
{
    if (argc < 3) {
        fprintf(stderr, "usage: %s PREFIX [-p 1|2] [-l MODEL_IN_LEN] SYLLABLE:HZ ...\n", argv[0]);
        return 2;
    }
    std::string prefix = argv[1];
    int phone = 2, len = 192;
    std::vector<tone_model::Syllable> syl;
    for (int i = 2; i < argc; i++) {
        if (!strcmp(argv[i], "-p") && i + 1 < argc) {
            phone = atoi(argv[++i]);
            continue;
        }
        if (!strcmp(argv[i], "-l") && i + 1 < argc) {
            len = atoi(argv[++i]);
            continue;
        }
        tone_model::Syllable s;
        if (!tone_model::parse_pair(argv[i], s.text, s.freq) || s.freq <= 0) {
            fprintf(stderr, "bad syllable:frequency \"%s\"\n", argv[i]);
            return 2;
        }
        syl.push_back(s);
    }
    std::string err = tone_model::write_model(prefix, phone, len, syl);
    if (!err.empty()) {
        fprintf(stderr, "%s\n", err.c_str());
        return 1;
    }
    return 0;
}
