// Keyword spotter: keyword records, the similar-syllable table, start, stop and reset.
// The per-block step and the search live in kws_search.cc.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "asr_lib/am/am_vocab.h"
#include "asr_lib/asr_param.h"
#include "asr_lib/decoder/decoder.h"
#include "asr_lib/decoder/decoder_kws.h"

asr_cb_t kws_cb;
asr_kw_t kws_keywords[ASR_KW_MAX];
int32_t kws_cnt;
int32_t kws_inited;
int32_t kws_log_len;
pnyp_t kws_log[KWS_LOG_MAX][AM_TOPK];
int32_t kws_frame_cnt;
int32_t kws_last_hit[ASR_KW_MAX];

static uint16_t *l_similar_dict;
// Rows of the table: the vocabulary size at its start.
static int32_t l_similar_rows;

// The reverse index of the table (kws_match_index): offsets by heard syllable, allocated with
// the table, and the keyword syllables, at most one per member of every keyword syllable's
// set (the syllable itself and its row).
static uint32_t *l_match_off;
static uint16_t l_match_slot[ASR_KW_MAX * KWS_PNY_MAX * (KWS_SIMILAR_MAX + 1)];
static kws_match_index_t l_match;
static bool l_match_stale = true;

int32_t pny2idx(const char *pny)
{
    if (pny == nullptr || am_vocab == nullptr)
        return -1;
    for (int32_t i = 0; i < asrp.vocab_cnt; i++) {
        if (strcmp(am_vocab[i], pny) == 0)
            return i;
    }
    return -1;
}

int32_t _parse_kw(const char *text, float gate, asr_kw_t *kw)
{
    if (text == nullptr)
        return -1;
    char piece[KWS_PIECE_MAX];
    int32_t cnt = 0;
    const char *p = text;
    // One trailing space ends the walk without a piece; any other stray space makes an
    // empty piece, which no vocabulary entry matches.
    while (*p != '\0') {
        const char *e = p;
        while (*e != '\0' && *e != ' ')
            e++;
        size_t len = (size_t)(e - p);
        if (len >= sizeof(piece) || cnt >= KWS_PNY_MAX)
            return -1;
        memcpy(piece, p, len);
        piece[len] = '\0';
        int32_t idx = pny2idx(piece);
        if (idx < 0)
            return -1;
        kw->pny[cnt++] = (uint16_t)idx;
        p = (*e == ' ') ? e + 1 : e;
    }
    kw->pny_cnt = (uint16_t)cnt;
    kw->text = text;
    kw->gate = gate;
    return 0;
}

static void similar_append(uint16_t *row, int32_t idx)
{
    for (int32_t j = 0; j < KWS_SIMILAR_MAX; j++) {
        if (row[j] == KWS_SIMILAR_NONE) {
            row[j] = (uint16_t)idx;
            return;
        }
    }
}

void do_auto_similar(void)
{
    if (l_similar_dict == nullptr || am_vocab == nullptr)
        return;
    for (int32_t i = 0; i < asrp.vocab_cnt; i++) {
        // Entries are at most 7 characters; anything longer has no tone variants to find.
        char base[KWS_PIECE_MAX + 2];
        size_t len = strlen(am_vocab[i]);
        if (len >= KWS_PIECE_MAX)
            continue;
        memcpy(base, am_vocab[i], len + 1);
        if (len > 0 && base[len - 1] >= '0' && base[len - 1] <= '9')
            base[--len] = '\0';
        uint16_t *row = l_similar_dict + (size_t)i * KWS_SIMILAR_MAX;
        int32_t idx = pny2idx(base);
        if (idx >= 0)
            similar_append(row, idx);
        for (char tone = '1'; tone <= '4'; tone++) {
            base[len] = tone;
            base[len + 1] = '\0';
            idx = pny2idx(base);
            if (idx >= 0)
                similar_append(row, idx);
        }
    }
}

int32_t decoder_kws_reg_similar(const char *pny, const char **similar, int32_t n)
{
    // Rows belong to the table of the current start; without one there is nowhere to write.
    if (l_similar_dict == nullptr)
        return -1;
    // The table has the rows of the vocabulary it was started with; the index built from it
    // trusts every entry to be one of them.
    int32_t k = pny2idx(pny);
    if (k < 0 || k >= l_similar_rows)
        return -1;
    if (n > KWS_SIMILAR_MAX)
        return -1;
    if (n > 0 && similar == nullptr)
        return -1;
    uint16_t *row = l_similar_dict + (size_t)k * KWS_SIMILAR_MAX;
    for (int32_t i = 0; i < n; i++) {
        int32_t idx = pny2idx(similar[i]);
        if (idx < 0 || idx >= l_similar_rows) {
            for (int32_t j = 0; j < KWS_SIMILAR_MAX; j++)
                row[j] = KWS_SIMILAR_NONE;
            l_match_stale = true;
            return -1;
        }
        row[i] = (uint16_t)idx;
        l_match_stale = true;
    }
    return 0;
}

int32_t is_same_pny(int32_t k, int32_t h)
{
    const uint16_t *row = l_similar_dict ? l_similar_dict + (size_t)k * KWS_SIMILAR_MAX : nullptr;
    return kws_row_counts(row, k, h);
}

const uint16_t *kws_similar_row(int32_t k)
{
    if (l_similar_dict == nullptr || k < 0 || k >= l_similar_rows)
        return nullptr;
    return l_similar_dict + (size_t)k * KWS_SIMILAR_MAX;
}

// Calls f(member) for every syllable that counts as keyword syllable x: x itself, then its row
// up to the first empty entry (a member may come twice; the search only ORs bits).
template <class F> static void for_each_member(int32_t x, F f)
{
    f(x);
    const uint16_t *row = l_similar_dict + (size_t)x * KWS_SIMILAR_MAX;
    for (int32_t j = 0; j < KWS_SIMILAR_MAX && row[j] != KWS_SIMILAR_NONE; j++)
        f(row[j]);
}

template <class F> static void for_each_slot(F f)
{
    for (int32_t k = 0; k < kws_cnt; k++) {
        const asr_kw_t &kw = kws_keywords[k];
        for (int32_t j = 0; j < kw.pny_cnt && j < KWS_PNY_MAX; j++)
            f((uint16_t)(k * KWS_PNY_MAX + j), (int32_t)kw.pny[j]);
    }
}

const kws_match_index_t *kws_match_index(void)
{
    if (l_similar_dict == nullptr || l_match_off == nullptr)
        return nullptr;
    if (!l_match_stale)
        return &l_match;
    // A counting sort of (member, slot) pairs by member: count, turn counts into starts, place
    // each pair at its member's cursor, then shift the cursors back to starts.
    const int32_t rows = l_similar_rows;
    uint32_t *off = l_match_off;
    memset(off, 0, sizeof(uint32_t) * ((size_t)rows + 1));
    for_each_slot([&](uint16_t, int32_t x) {
        if (x < rows)
            for_each_member(x, [&](int32_t m) { off[m + 1]++; });
    });
    for (int32_t v = 0; v < rows; v++)
        off[v + 1] += off[v];
    for_each_slot([&](uint16_t slot, int32_t x) {
        if (x < rows)
            for_each_member(x, [&](int32_t m) { l_match_slot[off[m]++] = slot; });
    });
    for (int32_t v = rows; v > 0; v--)
        off[v] = off[v - 1];
    off[0] = 0;
    l_match = kws_match_index_t{rows, off, l_match_slot};
    l_match_stale = false;
    return &l_match;
}

static void release_similar(void)
{
    free(l_similar_dict);
    free(l_match_off);
    l_similar_dict = nullptr;
    l_match_off = nullptr;
    l_similar_rows = 0;
    l_match_stale = true;
}

// A refused start holds nothing: no callback, no similar table, not started; a spotter that
// ran before is stopped rather than left half-replaced.
static int32_t kws_init_fail(void)
{
    release_similar();
    kws_cb = nullptr;
    kws_cnt = 0;
    kws_inited = 0;
    return -1;
}

int32_t decoder_kws_init(asr_cb_t cb, void *args, int32_t words)
{
    (void)words;
    const decoder_kws_args_t *a = (const decoder_kws_args_t *)args;

    // The log length comes from the block size, and the log holds at most KWS_LOG_MAX
    // frames: before an open (no geometry, no vocabulary) or with a block the log cannot
    // hold there is nothing sound to start.
    if (asrp.valid_frames < 1 || asrp.valid_frames > KWS_LOG_MAX || asrp.vocab_cnt < 1 ||
        am_vocab == nullptr) {
        printf("kws engine not ready: valid_frames %d, vocab_cnt %d\n", asrp.valid_frames,
               asrp.vocab_cnt);
        return kws_init_fail();
    }

    kws_log_len = asrp.valid_frames * (15 / asrp.valid_frames + 1);
    printf("kws log 2.048s, len %d\n", kws_log_len);

    if (a == nullptr) {
        puts("kws args null!");
        return kws_init_fail();
    }
    if (a->kw_cnt > ASR_KW_MAX) {
        puts("cnt exceed ASR_KW_MAX!");
        return kws_init_fail();
    }
    // A negative count would reach the callback as a length.
    if (a->kw_cnt < 0) {
        printf("kws cnt %d below 0!\n", a->kw_cnt);
        return kws_init_fail();
    }
    if (a->kw_cnt > 0 && (a->kw_pny == nullptr || a->kw_gate == nullptr)) {
        puts("kws args null!");
        return kws_init_fail();
    }

    printf("decoder_kws_init get %d kws\n", a->kw_cnt);
    for (int32_t i = 0; i < a->kw_cnt; i++) {
        const char *text = a->kw_pny[i];
        if (_parse_kw(text, a->kw_gate[i], &kws_keywords[i]) != 0) {
            printf("parse kws %s error!\n", text != nullptr ? text : "(null)");
            return kws_init_fail();
        }
        printf("  %02d, %s\n", i, text);
    }

    release_similar();
    l_similar_dict = (uint16_t *)malloc((size_t)asrp.vocab_cnt * KWS_SIMILAR_MAX *
                                        sizeof(uint16_t));
    l_match_off = (uint32_t *)malloc(((size_t)asrp.vocab_cnt + 1) * sizeof(uint32_t));
    if (l_similar_dict == nullptr || l_match_off == nullptr) {
        puts("alloc l_similar_dict failed!");
        return kws_init_fail();
    }
    l_similar_rows = asrp.vocab_cnt;
    memset(l_similar_dict, 0xFF,
           (size_t)asrp.vocab_cnt * KWS_SIMILAR_MAX * sizeof(uint16_t));

    if (a->auto_similar != 0)
        do_auto_similar();

    kws_cb = cb;
    kws_cnt = a->kw_cnt;
    kws_inited = 1;
    l_match_stale = true;
    decoder_kws_clear();
    return 0;
}

void decoder_kws_clear(void)
{
    if (!kws_inited)
        return;
    kws_frame_cnt = 0;
    for (int32_t i = 0; i < ASR_KW_MAX; i++)
        kws_last_hit[i] = -1;
    // The whole log becomes silence, so nothing heard before a reset is scored (and, its
    // mark being gone, reported again) after it.
    const int32_t blank = asrp.vocab_cnt - 1;
    for (int32_t t = 0; t < KWS_LOG_MAX; t++) {
        kws_log[t][0].idx = blank;
        kws_log[t][0].p = 1.0f;
        for (int32_t k = 1; k < AM_TOPK; k++) {
            kws_log[t][k].idx = k;
            kws_log[t][k].p = 0.0f;
        }
    }
}

void decoder_kws_deinit(void)
{
    if (kws_inited != 1)
        return;
    decoder_kws_clear();
    release_similar();
    kws_cb = nullptr;
    kws_inited = 0;
}
