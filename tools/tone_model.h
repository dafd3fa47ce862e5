// Test material for the engine: acoustic models in the ncnn file format whose class scores
// follow the energy of chosen mel bands, and WAV files of tones that excite those bands. A
// tone at the frequency given for a syllable then reads as that syllable, frame by frame.
//
// The network is Input -> Convolution (kernel 80 x 8, stride 8 over the mel window, one output
// channel per vocabulary class) -> Reshape -> Permute, giving FC_bn_blob as out_frames rows of
// vocab_cnt scores. Class k of a chosen syllable scores
//     (mean input over its band - mean input over all 80 bins) - 20
// averaged over the 8 mel frames of the output frame; the blank class scores 0 and every other
// class -100. Silence thus reads as blank, a steady tone gives its syllable a lead of 30 to 80.
// Inputs lie in [-128, 127] with tones well below the wrap, so every score stays within int8
// however the runner turns its float output into bytes.
#ifndef TOVIK_TOOLS_TONE_MODEL_H
#define TOVIK_TOOLS_TONE_MODEL_H

#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "asr_lib/am/am_vocab.h"
#include "asr_lib/preprocess/mel.h"
#include "tools/cli_args.h"

namespace tone_model {

struct Syllable {
    std::string text;
    double freq;
};

const double kSampleRate = ASR_SAMPLE_RATE;
const int kBandBins = 3;

inline int16_t tone_sample(double freq, double amp, long i)
{
    return (int16_t)lrint(amp * sin(2.0 * M_PI * freq * (double)i / kSampleRate));
}

// The model's int8 view of one mel frame of a steady tone (the runner's byte conversion).
inline std::vector<int> tone_input(double freq, double amp)
{
    int16_t s[MEL_FRAME_LEN];
    for (int i = 0; i < MEL_FRAME_LEN; i++)
        s[i] = tone_sample(freq, amp, 4096 + i);
    uint8_t mel[MEL_BINS];
    int32_t saved = agc_flag;
    enable_agc(0);
    mel_compute(s, mel, tone_sample(freq, amp, 4095));
    enable_agc(saved);
    std::vector<int> v(MEL_BINS);
    for (int b = 0; b < MEL_BINS; b++)
        v[b] = (int)(int8_t)(uint8_t)(int)(mel[b] / 255.0 * 130.0);
    return v;
}

// The kBandBins strongest bins of a tone.
inline std::vector<int> tone_band(double freq, double amp)
{
    std::vector<int> v = tone_input(freq, amp);
    std::vector<int> order(MEL_BINS);
    for (int b = 0; b < MEL_BINS; b++)
        order[b] = b;
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return v[a] > v[b]; });
    order.resize(kBandBins);
    return order;
}

inline int vocab_index(const char *const *vocab, int cnt, const std::string &text)
{
    for (int i = 0; i < cnt; i++)
        if (text == vocab[i])
            return i;
    return -1;
}

// Writes prefix.param and prefix.bin. Returns "" or the reason for failing.
inline std::string write_model(const std::string &prefix, int phone_type, int model_in_len,
                               const std::vector<Syllable> &syllables, double amp = 8000.0)
{
    const char *const *vocab = phone_type == 1 ? am_pny_vocab : am_pnytone_vocab;
    const int cnt = phone_type == 1 ? AM_PNY_VOCAB_CNT : AM_PNYTONE_VOCAB_CNT;
    if (phone_type != 1 && phone_type != 2)
        return "phone type must be 1 or 2";
    if (model_in_len < ASR_MEL_PER_OUT)
        return "model_in_len must be at least 8";
    const int out_frames = model_in_len / ASR_MEL_PER_OUT;
    const int kw = MEL_BINS, kh = ASR_MEL_PER_OUT, per_class = kw * kh;

    std::vector<float> weight((size_t)cnt * per_class, 0.0f);
    std::vector<float> bias(cnt, -100.0f);
    bias[cnt - 1] = 0.0f; // blank
    for (const Syllable &s : syllables) {
        int k = vocab_index(vocab, cnt, s.text);
        if (k < 0)
            return "no syllable \"" + s.text + "\" in the vocabulary";
        if (k == cnt - 1)
            return "the blank class cannot be a tone";
        std::vector<int> band = tone_band(s.freq, amp);
        float *w = weight.data() + (size_t)k * per_class;
        for (int ky = 0; ky < kh; ky++) {
            for (int b = 0; b < kw; b++)
                w[ky * kw + b] -= 1.0f / (kh * kw);
            for (int b : band)
                w[ky * kw + b] += 1.0f / (kh * kBandBins);
        }
        bias[k] = -20.0f;
    }

    FILE *p = fopen((prefix + ".param").c_str(), "w");
    if (!p)
        return "cannot write " + prefix + ".param";
    fprintf(p, "7767517\n4 4\n");
    fprintf(p, "Input            input    0 1 the_inputs_blob 0=%d 1=%d 2=1\n", kw, model_in_len);
    fprintf(p, "Convolution      conv     1 1 the_inputs_blob conv_out 0=%d 1=%d 11=%d 3=1 13=%d "
               "5=1 6=%d\n", cnt, kw, kh, kh, cnt * per_class);
    // [1, out_frames, cnt] -> [out_frames, cnt] -> [cnt, out_frames]: one row per frame.
    fprintf(p, "Reshape          rows     1 1 conv_out rows_out 0=%d 1=%d\n", out_frames, cnt);
    fprintf(p, "Permute          frames   1 1 rows_out FC_bn_blob 0=1\n");
    if (fclose(p) != 0)
        return "cannot write " + prefix + ".param";

    FILE *b = fopen((prefix + ".bin").c_str(), "wb");
    if (!b)
        return "cannot write " + prefix + ".bin";
    uint32_t tag = 0;  // plain fp32 weights
    bool ok = fwrite(&tag, 4, 1, b) == 1 &&
              fwrite(weight.data(), sizeof(float), weight.size(), b) == weight.size() &&
              fwrite(bias.data(), sizeof(float), bias.size(), b) == bias.size();
    if (fclose(b) != 0 || !ok)
        return "cannot write " + prefix + ".bin";
    return "";
}

struct Segment {
    double freq; // 0: silence
    int ms;
};

inline std::vector<int16_t> tone_samples(const std::vector<Segment> &segs, double amp = 8000.0)
{
    std::vector<int16_t> s;
    long i = 0;
    for (const Segment &g : segs)
        for (long n = 0; n < (long)g.ms * 16; n++, i++)
            s.push_back(g.freq > 0 ? tone_sample(g.freq, amp, i) : 0);
    return s;
}

// A 16-bit mono PCM WAV file; the engine reads 16 kHz, tests also write other rates.
inline bool write_wav(const std::string &path, const std::vector<int16_t> &s,
                      uint32_t rate = ASR_SAMPLE_RATE)
{
    FILE *f = fopen(path.c_str(), "wb");
    if (!f)
        return false;
    auto u32 = [f](uint32_t v) {
        uint8_t b[4] = {(uint8_t)v, (uint8_t)(v >> 8), (uint8_t)(v >> 16), (uint8_t)(v >> 24)};
        fwrite(b, 1, 4, f);
    };
    auto u16 = [f](uint16_t v) {
        uint8_t b[2] = {(uint8_t)v, (uint8_t)(v >> 8)};
        fwrite(b, 1, 2, f);
    };
    uint32_t data = (uint32_t)s.size() * 2;
    fwrite("RIFF", 1, 4, f);
    u32(36 + data);
    fwrite("WAVEfmt ", 1, 8, f);
    u32(16);
    u16(1);
    u16(1);
    u32(rate);
    u32(rate * 2);
    u16(2);
    u16(16);
    fwrite("data", 1, 4, f);
    u32(data);
    for (int16_t v : s)
        u16((uint16_t)v);
    return fclose(f) == 0;
}

// Tones must lie below the Nyquist frequency of 16 kHz audio: above it they fold back as
// another frequency, and the test would hear something other than what it asked for.
const double kMaxToneHz = kSampleRate / 2;
// The longest audio a WAV file of the engine holds: under 2 GiB of 16-bit samples.
const long kMaxAudioMs = (0x7fffffffL - 44) / 32;

// Splits "A:B" at its last ':' into two non-empty texts.
inline bool split_pair(const std::string &arg, std::string &a, std::string &b)
{
    size_t c = arg.rfind(':');
    if (c == std::string::npos || c == 0 || c + 1 == arg.size())
        return false;
    a = arg.substr(0, c);
    b = arg.substr(c + 1);
    return true;
}

// "500:400" -> 400 ms at 500 Hz; "0:300" -> 300 ms of silence. Empty `why` on success.
inline bool parse_segment(const std::string &arg, Segment &seg, std::string &why)
{
    std::string hz, ms;
    double f = 0;
    int32_t len = 0;
    if (!split_pair(arg, hz, ms))
        why = "a segment is HZ:MS";
    else if (!cli_args::parse_real(hz.c_str(), f) || f < 0 || f >= kMaxToneHz)
        why = "HZ must be a number from 0 (silence) to below " + std::to_string((int)kMaxToneHz);
    else if (!cli_args::parse_int32(ms.c_str(), len) || len < 0 || len > kMaxAudioMs)
        why = "MS must be a whole number of milliseconds from 0 to " + std::to_string(kMaxAudioMs);
    else
        why.clear();
    if (!why.empty())
        return false;
    seg = {f, len};
    return true;
}

// "yi1:500" -> syllable yi1 answering to a tone of 500 Hz. Empty `why` on success.
inline bool parse_syllable(const std::string &arg, Syllable &syl, std::string &why)
{
    std::string text, hz;
    double f = 0;
    if (!split_pair(arg, text, hz))
        why = "a syllable is SYLLABLE:HZ";
    else if (!cli_args::parse_real(hz.c_str(), f) || f <= 0 || f >= kMaxToneHz)
        why = "HZ must be a number above 0 and below " + std::to_string((int)kMaxToneHz);
    else
        why.clear();
    if (!why.empty())
        return false;
    syl = {text, f};
    return true;
}

} // namespace tone_model

#endif
