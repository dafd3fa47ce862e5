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

constexpr kws_tok_t kIdle = {0, 1.0f, -1, 1};

float l_scores[ASR_KW_MAX];

// Per block, for every log frame: which candidates count as each keyword syllable (bit c for
// candidate c, slot keyword * KWS_PNY_MAX + position), and the blank class's candidate.
uint16_t l_masks[KWS_LOG_MAX * ASR_KW_MAX * KWS_PNY_MAX];
int8_t l_blank_at[KWS_LOG_MAX];

inline float cand_p(const pnyp_t &c) { return c.p == 0.0f ? kFloorF : c.p; }

inline float floor_score(float prob) { return (float)((double)prob * kFloorD); }

// The candidates of one frame that count as keyword syllable x, as a bit per candidate.
inline uint32_t match_mask(const uint16_t *row, int32_t x, const pnyp_t *frame)
{
    uint32_t m = 0;
    for (int32_t c = 0; c < AM_TOPK; c++)
        m |= (uint32_t)kws_row_counts(row, x, frame[c].idx) << c;
    return m;
}

// The match sum: the single-precision sum, in candidate order, of the candidates in mask.
inline float mask_sum(uint32_t mask, const pnyp_t *frame)
{
    float s = 0.0f;
    for (; mask != 0; mask &= mask - 1)
        s += cand_p(frame[__builtin_ctz(mask)]);
    return s;
}

inline float match_score(float prob, int32_t x, const pnyp_t *frame)
{
    uint32_t m = match_mask(kws_similar_row(x), x, frame);
    return m != 0 ? prob * mask_sum(m, frame) : floor_score(prob);
}

// Position of the blank class among a frame's candidates, or -1.
inline int32_t blank_at(const pnyp_t *frame, int32_t blank)
{
    for (int32_t c = 0; c < AM_TOPK; c++) {
        if (frame[c].idx == blank)
            return c;
    }
    return -1;
}

// The factors of one keyword in one frame. An unheard syllable or blank scores the floor.
struct Factors {
    bool heard[KWS_PNY_MAX];
    float sum[KWS_PNY_MAX];
    bool blank_heard;
    float blank_p;

    void set(const pnyp_t *frame, const uint16_t *masks, int32_t pny_cnt, int32_t blank_c)
    {
        for (int32_t j = 0; j < pny_cnt; j++) {
            heard[j] = masks[j] != 0;
            sum[j] = heard[j] ? mask_sum(masks[j], frame) : 0.0f;
        }
        blank_heard = blank_c >= 0;
        blank_p = blank_heard ? cand_p(frame[blank_c]) : 0.0f;
    }
    float syllable(float prob, int32_t j) const
    {
        return heard[j] ? prob * sum[j] : floor_score(prob);
    }
    float blank(float prob) const { return blank_heard ? prob * blank_p : floor_score(prob); }
};

// A token of the search: the idle token is not stored, it is always the last carried one.
struct Tok {
    int32_t pos;
    float prob;
    int32_t start;
};

// The KWS_BEAM best items of one frame, in the order a stable sort by tok_sort_func would
// give. Items are offered in the order they are produced; an item that is not strictly better
// than the last kept one would be sorted after it and is not kept. (Items are never NaN: only
// scores above 0 become items.)
struct Beam {
    Tok tok[KWS_BEAM];
    int32_t n = 0;

    void offer(int32_t pos, float prob, int32_t start)
    {
        int32_t j;
        if (n < KWS_BEAM) {
            j = n++;
        } else {
            if (!(prob > tok[KWS_BEAM - 1].prob))
                return;
            j = KWS_BEAM - 1;
        }
        while (j > 0 && prob > tok[j - 1].prob) {
            tok[j] = tok[j - 1];
            j--;
        }
        tok[j] = Tok{pos, prob, start};
    }
};

// The search of one keyword over len log frames. masks_at(t) gives the keyword's match masks
// in frame t (one per syllable), blank_at_t(t) the blank's candidate position there.
template <class Masks, class BlankAt>
void search_keyword(const pnyp_t *log, int32_t len, const asr_kw_t *kw, Masks masks_at,
                    BlankAt blank_at_t, float *score, int32_t *start)
{
    const int32_t pny_cnt = kw->pny_cnt;
    // Without syllables the idle token is complete at once and is the only carried token.
    if (pny_cnt == 0) {
        *score = kIdle.prob;
        *start = kIdle.start;
        return;
    }

    // Two beams in turn: the one a frame fills is carried into the next frame as it stands.
    Beam beams[2];
    const Tok *carried = beams[1].tok;
    int32_t n_carried = 0;
    for (int32_t t = 0; t < len; t++) {
        const pnyp_t *frame = log + (size_t)t * AM_TOPK;
        Factors ff;
        ff.set(frame, masks_at(t), pny_cnt, blank_at_t(t));
        Beam &beam = beams[t & 1];
        beam.n = 0;
        for (int32_t i = 0; i < n_carried; i++) {
            const Tok &tok = carried[i];
            if (tok.pos >= pny_cnt) {
                beam.offer(tok.pos, tok.prob, tok.start);
                continue;
            }
            if (!(tok.prob > 0.0f))
                continue;
            // Every carried token but the idle one has consumed a syllable.
            float stay = ff.syllable(tok.prob, tok.pos - 1);
            if (stay > 0.0f)
                beam.offer(tok.pos, stay, tok.start);
            float b = ff.blank(tok.prob);
            if (b > 0.0f)
                beam.offer(tok.pos, b, tok.start);
            float adv = ff.syllable(tok.prob, tok.pos);
            if (adv > 0.0f)
                beam.offer(tok.pos + 1, adv, tok.start);
        }
        // The idle token last: it has no stay, and its blank item stays idle and is dropped.
        float adv = ff.syllable(kIdle.prob, 0);
        if (adv > 0.0f)
            beam.offer(1, adv, t);

        carried = beam.tok;
        n_carried = beam.n;
        int32_t complete = 0;
        for (int32_t i = 0; i < n_carried; i++)
            complete += carried[i].pos == pny_cnt;
        // Complete tokens are only carried on: once all kept ones are complete the later
        // frames cannot change the result.
        if (complete >= KWS_BEAM)
            break;
    }

    int32_t g_start[KWS_BEAM];
    float g_sum[KWS_BEAM];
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
    if (n_groups == 0) {
        *score = 0.0f;
        *start = -1;
        return;
    }
    float best = -1.0f;
    int32_t best_start = -1;
    for (int32_t g = 0; g < n_groups; g++) {
        if (g_sum[g] > best) {
            best = g_sum[g];
            best_start = g_start[g];
        }
    }
    *score = best;
    *start = best_start;
}

// Fills l_masks and l_blank_at for the len frames of the log: each candidate sets its bit in
// every keyword syllable it counts as, found through the similar table's reverse index.
void match_log(const pnyp_t *log, int32_t len, int32_t slots, const kws_match_index_t *ix)
{
    const int32_t blank = asrp.vocab_cnt - 1;
    memset(l_masks, 0, sizeof(uint16_t) * (size_t)len * (size_t)slots);
    for (int32_t t = 0; t < len; t++) {
        const pnyp_t *frame = log + (size_t)t * AM_TOPK;
        uint16_t *masks = l_masks + (size_t)t * slots;
        l_blank_at[t] = (int8_t)blank_at(frame, blank);
        for (int32_t c = 0; c < AM_TOPK; c++) {
            const uint32_t h = (uint32_t)frame[c].idx;
            if (h >= (uint32_t)ix->rows)
                continue;
            for (uint32_t e = ix->off[h]; e < ix->off[h + 1]; e++)
                masks[ix->slot[e]] |= (uint16_t)(1u << c);
        }
    }
}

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
    int32_t c = blank_at(frame, asrp.vocab_cnt - 1);
    return c >= 0 ? tok->prob * cand_p(frame[c]) : floor_score(tok->prob);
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
    const int32_t blank = asrp.vocab_cnt - 1;
    uint16_t masks[KWS_PNY_MAX];
    auto masks_at = [&](int32_t t) {
        const pnyp_t *frame = log + (size_t)t * AM_TOPK;
        for (int32_t j = 0; j < kw->pny_cnt; j++)
            masks[j] = (uint16_t)match_mask(kws_similar_row(kw->pny[j]), kw->pny[j], frame);
        return masks;
    };
    auto blank_at_t = [&](int32_t t) { return blank_at(log + (size_t)t * AM_TOPK, blank); };
    search_keyword(log, len, kw, masks_at, blank_at_t, score, start);
}

void decoder_kws_run(pnyp_t *frames)
{
    if (kws_cb == nullptr) {
        kws_frame_cnt += asrp.valid_frames;
        return;
    }

    struct timespec t0 = utils_now();
    push_pny(frames, asrp.valid_frames);

    // The similar tests of every keyword syllable against every log frame, made at once from
    // the candidates' side: a frame's ten candidates count as only a few keyword syllables.
    const int32_t len = kws_log_len;
    const int32_t slots = kws_cnt * KWS_PNY_MAX;
    const kws_match_index_t *ix = kws_match_index();
    if (ix)
        match_log(&kws_log[0][0], len, slots, ix);
    for (int32_t i = 0; i < kws_cnt; i++) {
        float p;
        int32_t s;
        const uint16_t *masks = l_masks + (size_t)i * KWS_PNY_MAX;
        if (ix)
            search_keyword(
                &kws_log[0][0], len, &kws_keywords[i],
                [&](int32_t t) { return masks + (size_t)t * slots; },
                [](int32_t t) { return (int32_t)l_blank_at[t]; }, &p, &s);
        else // no similar table: a started spotter always has one
            cal_frame_kw(&kws_log[0][0], len, &kws_keywords[i], &p, &s);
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
