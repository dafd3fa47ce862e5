// Keyword spotter: the per-block step, the syllable log and the token search of one keyword.
//
// Scores are products of single-precision factors; the floor factor for a syllable that is
// not heard is applied in double precision and rounded once. Both the arithmetic and the
// orders below (stable sort, item order, group scan) decide which paths survive the beam,
// so they are kept exactly.
#include <string.h>

#include "asr_lib/asr_param.h"
#include "asr_lib/decoder/decoder.h"
#include "asr_lib/decoder/decoder_kws.h"

namespace {

constexpr float kFloorF = 1e-6f;
constexpr double kFloorD = 1e-6;
// Carried tokens: the beam plus the idle token; items: three per carried token.
constexpr int32_t kMaxCarried = KWS_BEAM + 1;
constexpr int32_t kMaxItems = 3 * kMaxCarried;

constexpr kws_tok_t kIdle = {0, 1.0f, -1, 1};

float l_scores[ASR_KW_MAX];

inline float cand_p(const pnyp_t &c) { return c.p == 0.0f ? kFloorF : c.p; }

inline float floor_score(float prob) { return (float)((double)prob * kFloorD); }

// Sum of the probabilities of the candidates that count as syllable x; false when none do.
inline bool match_sum(int32_t x, const pnyp_t *frame, float *sum)
{
    bool found = false;
    float s = 0.0f;
    for (int32_t c = 0; c < AM_TOPK; c++) {
        if (is_same_pny(x, frame[c].idx)) {
            s += cand_p(frame[c]);
            found = true;
        }
    }
    *sum = s;
    return found;
}

inline float match_score(float prob, int32_t x, const pnyp_t *frame)
{
    float s;
    if (!match_sum(x, frame, &s))
        return floor_score(prob);
    return prob * s;
}

// The per-frame factors of one keyword, each match sum computed at most once per frame:
// several tokens usually sit in the same syllable. Same sums, same order, same rounding as
// the cal_* functions.
struct FrameFactors {
    const pnyp_t *frame;
    const asr_kw_t *kw;
    int32_t blank;
    int8_t have[KWS_PNY_MAX]; // 0 not yet computed, 1 found, -1 no candidate matches
    float sum[KWS_PNY_MAX];
    int8_t have_blank;
    float blank_p;

    float syllable(float prob, int32_t j)
    {
        if (have[j] == 0)
            have[j] = match_sum(kw->pny[j], frame, &sum[j]) ? 1 : -1;
        return have[j] > 0 ? prob * sum[j] : floor_score(prob);
    }
    float stay(const kws_tok_t &t) { return t.pos < 1 ? 0.0f : syllable(t.prob, t.pos - 1); }
    float advance(const kws_tok_t &t) { return syllable(t.prob, t.pos); }
    float blank_score(const kws_tok_t &t)
    {
        if (have_blank == 0) {
            have_blank = -1;
            for (int32_t c = 0; c < AM_TOPK; c++) {
                if (frame[c].idx == blank) {
                    blank_p = cand_p(frame[c]);
                    have_blank = 1;
                    break;
                }
            }
        }
        return have_blank > 0 ? t.prob * blank_p : floor_score(t.prob);
    }
};

} // namespace

float cal_multip(const kws_tok_t *tok, const pnyp_t *frame, const asr_kw_t *kw)
{
    if (tok->pos < 1)
        return 0.0f;
    return match_score(tok->prob, kw->pny[tok->pos - 1], frame);
}

float cal_blankp(const kws_tok_t *tok, const pnyp_t *frame, const asr_kw_t *kw)
{
    (void)kw;
    const int32_t blank = asrp.vocab_cnt - 1;
    for (int32_t c = 0; c < AM_TOPK; c++) {
        if (frame[c].idx == blank)
            return tok->prob * cand_p(frame[c]);
    }
    return floor_score(tok->prob);
}

float cal_similarp(const kws_tok_t *tok, const pnyp_t *frame, const asr_kw_t *kw)
{
    return match_score(tok->prob, kw->pny[tok->pos], frame);
}

int32_t tok_sort_func(const kws_tok_t *a, const kws_tok_t *b) { return a->prob > b->prob; }

void push_pny(const pnyp_t *frames, int32_t cnt)
{
    const int32_t len = kws_log_len;
    if (cnt <= 0 || len <= 0)
        return;
    if (cnt >= len) {
        memcpy(kws_log, frames + (size_t)(cnt - len) * AM_TOPK, sizeof(kws_log[0]) * len);
        return;
    }
    memmove(kws_log, kws_log[cnt], sizeof(kws_log[0]) * (size_t)(len - cnt));
    memcpy(kws_log[len - cnt], frames, sizeof(kws_log[0]) * (size_t)cnt);
}

void cal_frame_kw(const pnyp_t *log, int32_t len, const asr_kw_t *kw, float *score,
                  int32_t *start)
{
    kws_tok_t carried[kMaxCarried];
    kws_tok_t items[kMaxItems];
    int32_t n_carried = 0;
    const int32_t pny_cnt = kw->pny_cnt;

    carried[n_carried++] = kIdle;

    for (int32_t t = 0; t < len; t++) {
        FrameFactors ff = {};
        ff.frame = log + (size_t)t * AM_TOPK;
        ff.kw = kw;
        ff.blank = asrp.vocab_cnt - 1;
        int32_t n = 0;

        for (int32_t i = 0; i < n_carried; i++) {
            const kws_tok_t *tok = &carried[i];
            if (tok->pos >= pny_cnt) {
                items[n++] = *tok;
                continue;
            }
            if (!(tok->prob > 0.0f))
                continue;
            float stay = ff.stay(*tok);
            if (stay > 0.0f)
                items[n++] = {tok->pos, stay, tok->start, 0};
            float b = ff.blank_score(*tok);
            if (b > 0.0f) {
                if (tok->pos == 0)
                    items[n++] = {0, tok->prob, tok->start, 1};
                else
                    items[n++] = {tok->pos, b, tok->start, 0};
            }
            float adv = ff.advance(*tok);
            if (adv > 0.0f)
                items[n++] = {tok->pos + 1, adv, tok->pos == 0 ? t : tok->start, 0};
        }

        // Drop the marked items, then a stable insertion sort: equal scores keep the order
        // in which they were produced.
        int32_t m = 0;
        for (int32_t i = 0; i < n; i++) {
            if (items[i].drop == 1)
                continue;
            kws_tok_t x = items[i];
            int32_t j = m;
            while (j > 0 && tok_sort_func(&x, &items[j - 1])) {
                items[j] = items[j - 1];
                j--;
            }
            items[j] = x;
            m++;
        }

        n_carried = m < KWS_BEAM ? m : KWS_BEAM;
        int32_t complete = 0;
        for (int32_t i = 0; i < n_carried; i++) {
            carried[i] = items[i];
            if (carried[i].pos == pny_cnt)
                complete++;
        }
        // Complete tokens are only carried on: once all kept ones are complete the later
        // frames cannot change the result.
        if (complete >= KWS_BEAM)
            break;
        carried[n_carried++] = kIdle;
    }

    int32_t g_start[kMaxCarried];
    float g_sum[kMaxCarried];
    int32_t n_groups = 0;
    for (int32_t i = 0; i < n_carried; i++) {
        if (carried[i].pos != pny_cnt)
            continue;
        int32_t g = 0;
        while (g < n_groups && g_start[g] != carried[i].start)
            g++;
        if (g == n_groups) {
            g_start[n_groups] = carried[i].start;
            g_sum[n_groups] = carried[i].prob;
            n_groups++;
        } else {
            g_sum[g] += carried[i].prob;
        }
    }

    float best = -1.0f;
    int32_t best_start = -1;
    for (int32_t g = 0; g < n_groups; g++) {
        if (g_sum[g] > best) {
            best = g_sum[g];
            best_start = g_start[g];
        }
    }
    if (n_groups == 0) {
        *score = 0.0f;
        *start = -1;
        return;
    }
    *score = best;
    *start = best_start;
}

void decoder_kws_run(pnyp_t *frames)
{
    if (kws_cb == nullptr) {
        kws_frame_cnt += asrp.valid_frames;
        return;
    }

    struct timespec t0 = utils_now();
    push_pny(frames, asrp.valid_frames);

    for (int32_t i = 0; i < kws_cnt; i++) {
        float p;
        int32_t s;
        cal_frame_kw(&kws_log[0][0], kws_log_len, &kws_keywords[i], &p, &s);
        const int32_t mark = kws_frame_cnt + s;
        if (kws_last_hit[i] >= 0 && mark < kws_last_hit[i] + KWS_REPEAT_GAP) {
            // The same utterance (or one starting before it) is still in the log.
            l_scores[i] = -p;
            continue;
        }
        l_scores[i] = p;
        // A score below the gate forgets the mark, as a reset does: no detection stands.
        kws_last_hit[i] = (p >= kws_keywords[i].gate) ? mark : -1;
    }

    if (ts_asr_dbg_flag & ASR_DBG_KWS_TIME)
        utils_time_line("KWS", &t0);

    kws_cb(l_scores, kws_cnt);
    kws_frame_cnt += asrp.valid_frames;
}
