/*
 * Feeds the graph search its per-frame scores through the producer_t function table, as rows of
 * num_indices floats laid out frame after frame. The acoustic producer turns each pushed frame's
 * topk syllable candidates into a row of scaled log probabilities on the labels given by am2lm. It
 * drops confident blanks, merges neighbouring speech frames through the file-level held frame, and
 * reports runs of empty pushes. The matrix producer reads a fixed table of floats from a file.
 */
#include "asr_lib/decoder/wfst/producer.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "asr_lib/asr_param.h"

// Filled by the decoder's phone preprocessing: am2lm maps a vocabulary index to a label, lm_tbl
// maps a label to its text, and lm_tbl_cnt counts the labels.
uint16_t am2lm[LM_TBL_MAX];
const char *lm_tbl[LM_TBL_MAX];
uint32_t lm_tbl_cnt;

// Merge state of the one acoustic-model producer. It survives clears and re-inits on purpose:
// a frame held back before a clear still belongs to the speech that follows it.
static pnyp_t prev_frame[PRODUCER_TOPK_MAX];
static pnyp_t merge_buf[2 * PRODUCER_TOPK_MAX];
static pnyp_t blank_frame[PRODUCER_TOPK_MAX];
static int32_t empty_push_cnt;

static producer_am_data_t *am_data(producer_t *p) { return (producer_am_data_t *)p->data; }
static producer_mat_data_t *mat_data(producer_t *p) { return (producer_mat_data_t *)p->data; }

static float _producer_am_LogLikelihood(producer_t *p, int32_t frame, int32_t index)
{
    producer_am_data_t *d = am_data(p);
    return d->prob_buf[(int64_t)frame * d->num_indices + index];
}

static bool _producer_am_IsLastFrame(producer_t *p, int32_t frame)
{
    // With no rows ready, frames_ready - 1 is -1, so no frame counts as last.
    return frame == am_data(p)->frames_ready - 1;
}

static int32_t _producer_am_NumFramesReady(producer_t *p) { return am_data(p)->frames_ready; }

static int32_t _producer_am_NumIndices(producer_t *p) { return am_data(p)->num_indices; }

// The threshold is compared in double: the float nearest to 0.85 lies just above it and counts.
static bool is_confident_blank(const pnyp_t *f, int32_t blank)
{
    return f[0].idx == blank && (double)f[0].p > 0.85;
}

static int float_comp_down(const void *a, const void *b)
{
    // The sign of the difference is returned rather than the difference cast to int, which would
    // turn a gap such as 0.3 into 0; larger p sorts first.
    float d = ((const pnyp_t *)b)->p - ((const pnyp_t *)a)->p;
    return (d > 0) - (d < 0);
}

// Probabilities of a syllable named in both frames are added, not averaged: a merged
// candidate may exceed 1.
static pnyp_t *_do_merge_frame(const pnyp_t *prev, const pnyp_t *cur, int32_t topk)
{
    memcpy(merge_buf, prev, sizeof(pnyp_t) * topk);
    memcpy(merge_buf + topk, cur, sizeof(pnyp_t) * topk);
    // The held frame's first candidate stays first, and each later one either adds its p to an
    // earlier one with the same idx or is appended. With topk 2, held {a .5, b .3} and current {b
    // .4, c .2} give a .5, b .7, c .2.
    int32_t kept = 1;
    for (int32_t i = 1; i < 2 * topk; i++) {
        int32_t j = 0;
        while (j < kept && merge_buf[j].idx != merge_buf[i].idx)
            j++;
        if (j < kept)
            merge_buf[j].p += merge_buf[i].p;
        else
            merge_buf[kept++] = merge_buf[i];
    }
    for (int32_t i = kept; i < 2 * topk; i++)
        merge_buf[i] = pnyp_t{0, 0.0f};
    // The row step reads only the first topk entries, so the sort decides which merged candidates
    // count: in the example, b .7 and a .5 remain and c drops out.
    qsort(merge_buf, (size_t)kept, sizeof(pnyp_t), float_comp_down);
    return merge_buf;
}

// Chooses the frame passed on to the row step and what is held for the next one.
static const pnyp_t *_merge_frame(const pnyp_t *cur, int32_t topk)
{
    int32_t blank = asrp.vocab_cnt - 1;
    bool prev_blank = is_confident_blank(prev_frame, blank);
    bool cur_blank = is_confident_blank(cur, blank);
    size_t bytes = sizeof(pnyp_t) * topk;
    // If both are blank, the current frame passes and its row is dropped. If only the held frame
    // is blank, the current one is held and a blank passes, so a speech frame waits one push. If
    // only the current one is blank, the held frame passes. Otherwise both merge into one row and
    // the held frame resets to blank.
    if (prev_blank && cur_blank) {
        memcpy(prev_frame, cur, bytes);
        return cur;
    }
    if (prev_blank) {
        memcpy(prev_frame, cur, bytes);
        return blank_frame;
    }
    if (cur_blank) {
        // Copied out first because prev_frame is overwritten next, and the returned pointer must
        // still see the held frame.
        memcpy(merge_buf, prev_frame, bytes);
        memcpy(prev_frame, cur, bytes);
        return merge_buf;
    }
    const pnyp_t *m = _do_merge_frame(prev_frame, cur, topk);
    memcpy(prev_frame, blank_frame, bytes);
    return m;
}

// Fills one row; 1 when it counts, 0 for a confident blank (the next row overwrites it).
static int32_t _gen_prob_from_pnyp(producer_am_data_t *d, const pnyp_t *f, float *row)
{
    for (int32_t i = 0; i < d->num_indices; i++)
        row[i] = d->bg;
    if (is_confident_blank(f, d->am_vocab_cnt - 1))
        return 0;
    bool dbg = (ts_asr_dbg_flag & ASR_DBG_WFST_PATH) != 0;
    if (dbg)
        printf("    ");
    for (int32_t k = 0; k < d->topk; k++) {
        // Indices outside the vocabulary or labels outside the row cannot be scored; leaving
        // the cell at bg keeps a mismatched phone table from writing past the row.
        int32_t v = f[k].idx;
        if (v < 0 || v >= d->am_vocab_cnt || v >= LM_TBL_MAX)
            continue;
        int32_t label = am2lm[v];
        if (label == LM_NO_LABEL || f[k].p == 0.0f || label >= d->num_indices)
            continue;
        // p 0.5 with scale 1 gives about -0.693; a merged p above 1 gives a positive score.
        double lp = log((double)f[k].p) * (double)d->scale;
        row[label] = (float)lp;
        if (dbg)
            printf("%7s:%-2.1f;", lm_tbl[label] ? lm_tbl[label] : "(null)", -lp);
    }
    if (dbg)
        printf("\n");
    return 1;
}

int32_t producer_am_init(producer_t *p, int32_t am_vocab_cnt, int32_t topk, int32_t num_indices,
                         float bg, float scale, int32_t max_frames)
{
    p->LogLikelihood = _producer_am_LogLikelihood;
    p->IsLastFrame = _producer_am_IsLastFrame;
    p->NumFramesReady = _producer_am_NumFramesReady;
    p->NumIndices = _producer_am_NumIndices;
    // The merge buffers hold PRODUCER_TOPK_MAX candidates per frame.
    if (topk < 1 || topk > PRODUCER_TOPK_MAX || num_indices < 1 || max_frames < 0 ||
        am_vocab_cnt < 1) {
        printf("producer_am_init bad args: topk %d, indices %d, frames %d, vocab %d\n", topk,
               num_indices, max_frames, am_vocab_cnt);
        return -1;
    }
    producer_am_data_t *d = (producer_am_data_t *)calloc(1, sizeof(*d));
    if (!d) {
        puts("alloc data err!");
        return -1;
    }
    // One row at least, so that a producer of zero frames still owns a buffer.
    size_t rows = max_frames > 0 ? (size_t)max_frames : 1;
    d->prob_buf = (float *)malloc(sizeof(float) * (size_t)num_indices * rows);
    if (!d->prob_buf) {
        puts("prob_buf alloc failed!");
        free(d);
        return -1;
    }
    // The held frame starts as a confident blank, so the first speech frame after init is held
    // rather than merged; the zeroed candidates after blank_frame's first score nothing.
    prev_frame[0] = pnyp_t{asrp.vocab_cnt - 1, 1.0f};
    blank_frame[0] = pnyp_t{asrp.vocab_cnt - 1, 1.0f};
    d->am_vocab_cnt = am_vocab_cnt;
    d->topk = topk;
    d->num_indices = num_indices;
    d->frames_ready = 0;
    d->max_frames = max_frames;
    d->bg = bg;
    d->scale = scale;
    p->data = d;
    return 0;
}

int32_t producer_am_push(producer_t *p, const pnyp_t *frames, int32_t n)
{
    producer_am_data_t *d = am_data(p);
    if (n > d->max_frames) {
        printf("push too many frames! %d>%d\n", n, d->max_frames);
        return -1;
    }
    int32_t rows = 0;
    for (int32_t i = 0; i < n; i++) {
        const pnyp_t *f = _merge_frame(frames + (int64_t)i * d->topk, d->topk);
        rows += _gen_prob_from_pnyp(d, f, d->prob_buf + (int64_t)rows * d->num_indices);
    }
    // frames_ready counts the rows written, not the frames pushed.
    d->frames_ready = rows;
    if (rows > 0) {
        empty_push_cnt = 0;
        return 0;
    }
    // A push that wrote no row counts toward a run: the second in a row returns 1 and the fourth
    // returns 2, and later empty pushes return 0 until a row appears.
    empty_push_cnt++;
    if (empty_push_cnt == 2)
        return 1;
    if (empty_push_cnt == 4)
        return 2;
    return 0;
}

void producer_am_deinit(producer_t *p)
{
    producer_am_data_t *d = am_data(p);
    if (!d)
        return;
    free(d->prob_buf);
    free(d);
    p->data = NULL;
}

static float _producer_mat_LogLikelihood(producer_t *p, int32_t frame, int32_t index)
{
    producer_mat_data_t *d = mat_data(p);
    return d->prob_buf[(int64_t)frame * d->num_indices + index];
}

static bool _producer_mat_IsLastFrame(producer_t *p, int32_t frame)
{
    return frame == mat_data(p)->num_frames - 1;
}

static int32_t _producer_mat_NumFramesReady(producer_t *p) { return mat_data(p)->num_frames; }

static int32_t _producer_mat_NumIndices(producer_t *p) { return mat_data(p)->num_indices; }

int32_t producer_mat_init(producer_t *p, const char *path, int32_t num_indices,
                          int32_t num_frames)
{
    p->LogLikelihood = _producer_mat_LogLikelihood;
    p->IsLastFrame = _producer_mat_IsLastFrame;
    p->NumFramesReady = _producer_mat_NumFramesReady;
    p->NumIndices = _producer_mat_NumIndices;
    producer_mat_data_t *d = (producer_mat_data_t *)calloc(1, sizeof(*d));
    if (!d) {
        puts("alloc data err!");
        return -1;
    }
    p->data = d;
    d->num_indices = num_indices;
    d->num_frames = num_frames;
    FILE *f = fopen(path, "r");
    if (!f) {
        printf("file %s open failed!\n", path);
        free(d);
        p->data = NULL;
        return -1;
    }
    // Zeroed, so that a short file leaves defined values behind; negative sizes are refused
    // like an allocation failure.
    size_t cells = (num_indices > 0 && num_frames > 0)
                       ? (size_t)num_indices * (size_t)num_frames : 0;
    // calloc of cells + 1 keeps a zero-size table from asking for zero bytes.
    d->prob_buf = (num_indices < 0 || num_frames < 0) ? NULL
                                                      : (float *)calloc(cells + 1, sizeof(float));
    if (!d->prob_buf) {
        puts("prob_buf alloc failed!");
        fclose(f);
        free(d);
        p->data = NULL;
        return -1;
    }
    size_t got = fread(d->prob_buf, sizeof(float), cells, f);
    // Prints each row's index of its largest value, or -1 when no value exceeds -1000000, and then
    // the number of bytes read.
    for (int32_t r = 0; r < num_frames; r++) {
        const float *row = d->prob_buf + (size_t)r * num_indices;
        int32_t best = -1;
        float best_v = -1000000.0f;
        for (int32_t c = 0; c < num_indices; c++) {
            if (row[c] > best_v) {
                best_v = row[c];
                best = c;
            }
        }
        printf("%d, ", best);
    }
    printf("\n%d\n", (int)(got * sizeof(float)));
    fclose(f);
    return 0;
}

void producer_mat_deinit(producer_t *p)
{
    producer_mat_data_t *d = mat_data(p);
    if (!d)
        return;
    free(d->prob_buf);
    free(d);
    p->data = NULL;
}

const float *producer_row(producer_t *p, int32_t frame)
{
    // The kind is recognised by its LogLikelihood pointer; a producer of any other kind yields
    // NULL.
    if (p->LogLikelihood == _producer_am_LogLikelihood) {
        const producer_am_data_t *d = am_data(p);
        return d->prob_buf + (int64_t)frame * d->num_indices;
    }
    if (p->LogLikelihood == _producer_mat_LogLikelihood) {
        const producer_mat_data_t *d = mat_data(p);
        return d->prob_buf + (int64_t)frame * d->num_indices;
    }
    return NULL;
}
