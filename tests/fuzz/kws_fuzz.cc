// The keyword parser with registration of similar syllables, and one block of scoring.
// Input: one flag byte (bit 0: toned vocabulary, else toneless; bit 1: tone variants filled
// in at start), then lines: a line that starts with '~' is a row of similar syllables
// ("~syllable similar similar ...", split at every single space), any other line a keyword.
// The keywords start the spotter, the rows are registered after it, and one block of frames
// built from the first keyword's syllables is scored.
#include <cstdint>
#include <string>
#include <vector>

#include "asr_lib/am/am_vocab.h"
#include "asr_lib/asr_param.h"
#include "asr_lib/decoder/decoder.h"
#include "asr_lib/decoder/decoder_kws.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

int32_t ignore_scores(void *, int32_t) { return 0; }

std::vector<std::string> split(const std::string &s, char sep)
{
    std::vector<std::string> out;
    size_t b = 0;
    for (size_t e; (e = s.find(sep, b)) != std::string::npos; b = e + 1)
        out.push_back(s.substr(b, e - b));
    out.push_back(s.substr(b));
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    tovik_fuzz::quiet_stdout();
    if (size < 1)
        return 0;
    const bool toned = data[0] & 1;
    am_vocab = toned ? am_pnytone_vocab : am_pny_vocab;
    asrp.vocab_cnt = toned ? AM_PNYTONE_VOCAB_CNT : AM_PNY_VOCAB_CNT;
    asrp.valid_frames = 12;

    std::vector<std::string> keywords;
    std::vector<std::vector<std::string>> rows;
    for (const std::string &line : split(std::string(data + 1, data + size), '\n')) {
        if (!line.empty() && line[0] == '~')
            rows.push_back(split(line.substr(1), ' '));
        else
            keywords.push_back(line);
    }
    // The spotter takes NUL-terminated texts; a NUL inside a line just ends that text.
    std::vector<const char *> texts;
    std::vector<float> gates;
    for (size_t i = 0; i < keywords.size(); i++) {
        texts.push_back(keywords[i].c_str());
        gates.push_back(0.1f * (float)(i % 10));
    }
    decoder_kws_args_t args = {texts.data(), gates.data(), (int32_t)texts.size(),
                               (data[0] & 2) ? 1 : 0};
    if (decoder_kws_init(ignore_scores, &args, 4) == 0) {
        for (const auto &row : rows) {
            std::vector<const char *> similar;
            for (size_t i = 1; i < row.size(); i++)
                similar.push_back(row[i].c_str());
            decoder_kws_reg_similar(row[0].c_str(), similar.data(), (int32_t)similar.size());
        }
        pnyp_t frames[12][AM_TOPK];
        const asr_kw_t &kw = kws_keywords[0];
        for (int t = 0; t < 12; t++) {
            for (int k = 0; k < AM_TOPK; k++) {
                const bool spoken = k == 0 && kws_cnt > 0 && kw.pny_cnt > 0;
                frames[t][k].idx = spoken ? kw.pny[(t / 2) % kw.pny_cnt]
                                          : (t * 31 + k * 97) % asrp.vocab_cnt;
                frames[t][k].p = k == 0 ? 0.6f : 0.4f / AM_TOPK;
            }
        }
        decoder_kws_run(&frames[0][0]);
    }
    decoder_kws_deinit();
    return 0;
}
