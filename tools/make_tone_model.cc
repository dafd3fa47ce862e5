// Writes a test acoustic model whose syllables answer to tones.
// Usage: make_tone_model PREFIX [-p PHONE_TYPE] [-l MODEL_IN_LEN] SYLLABLE:HZ ...
#include <stdio.h>
#include <string.h>

#include "tools/cli_args.h"
#include "tools/tone_model.h"

int main(int argc, char **argv)
{
    if (argc < 3) {
        fprintf(stderr, "usage: %s PREFIX [-p 1|2] [-l MODEL_IN_LEN] SYLLABLE:HZ ...\n", argv[0]);
        return 2;
    }
    std::string prefix = argv[1];
    // The defaults are phone type 2 and a 192-frame input window. The -p and -l flags may appear
    // anywhere among the syllables.
    int32_t phone = 2, len = 192;
    std::vector<tone_model::Syllable> syl;
    for (int i = 2; i < argc; i++) {
        if (!strcmp(argv[i], "-p") || !strcmp(argv[i], "-l")) {
            // The flag's second character picks which variable the following number is parsed
            // into.
            int32_t &v = argv[i][1] == 'p' ? phone : len;
            if (i + 1 >= argc || !cli_args::parse_int32(argv[i + 1], v)) {
                fprintf(stderr, "%s needs a whole number\n", argv[i]);
                return 2;
            }
            i++;
            continue;
        }
        tone_model::Syllable s;
        std::string why;
        if (!tone_model::parse_syllable(argv[i], s, why)) {
            fprintf(stderr, "bad syllable:frequency \"%s\": %s\n", argv[i], why.c_str());
            return 2;
        }
        syl.push_back(s);
    }
    // write_model checks the phone type, the window length and the vocabulary. Its failures exit
    // with 1, while argument errors exit with 2.
    std::string err = tone_model::write_model(prefix, phone, len, syl);
    if (!err.empty()) {
        fprintf(stderr, "%s\n", err.c_str());
        return 1;
    }
    return 0;
}
