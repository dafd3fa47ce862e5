// Acoustic stage: runs the model on the front end's mel window and turns each output row of
// int8 scores into a candidate frame of the ten best syllables with softmax probabilities.
#include "asr_lib/am/am.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "asr_lib/am/am_model.h"
#include "asr_lib/am/am_sort.h"
#include "asr_lib/am/am_vocab.h"
#include "asr_lib/asr_param.h"

// Candidate frames of the current block; room for every output row so the debug dump can
// rank the strip rows too.
static pnyp_t *l_pnyp_buf;
// Index array of the partial sort. Fixed size so a block allocates nothing.
static int32_t l_sort_idx[AM_VOCAB_MAX];
// Output type reported by the runner at load; only int8 (1) is handled.
static int32_t out_type;
// Numbers the valid frames in the frame dump across every block since load; never reset so
// dumps of consecutive runs line up.
static int32_t l_dump_cnt;

// Hoare-style partition with the first element as pivot. The exact steps decide the order of
// equal scores, which the decoders see, so they must not be "improved".
template <typename T>
static void quick_sort(T *a, int32_t low, int32_t high, int32_t *idx, int32_t k)
{
    if (high <= low)
        return;
    int32_t i = low, j = high;
    T pivot = a[low];
    int32_t pidx = idx[low];
    while (i < j) {
        while (a[j] <= pivot && i < j)
            j--;
        a[i] = a[j];
        idx[i] = idx[j];
        while (a[i] >= pivot && i < j)
            i++;
        a[j] = a[i];
        idx[j] = idx[i];
    }
    a[j] = pivot;
    idx[j] = pidx;
    if (i - 1 > low)
        quick_sort(a, low, i - 1, idx, k);
    // The part after the pivot only matters while it can still reach one of the first k places.
    if (j + 1 < k)
        quick_sort(a, j + 1, high, idx, k);
}

void quickSort_int8(int8_t *a, int32_t low, int32_t high, int32_t *idx, int32_t k)
{
    quick_sort(a, low, high, idx, k);
}

void quickSort_float(float *a, int32_t low, int32_t high, int32_t *idx, int32_t k)
{
    quick_sort(a, low, high, idx, k);
}

// Ranks every row and hands its sorted scores, with the row's l_sort_idx, to fill, which
// writes the row's AM_TOPK candidates.
template <typename T, typename Fill>
static int32_t post_sort(T *rows, int32_t nrows, int32_t cols, pnyp_t *dst, Fill fill)
{
    // The index array is a fixed table; a vocabulary larger than it (impossible with the two
    // built-in tables) is refused rather than written past its end.
    if (cols < AM_TOPK || cols > AM_VOCAB_MAX)
        return -1;
    for (int32_t r = 0; r < nrows; r++) {
        T *row = rows + (size_t)r * cols;
        for (int32_t j = 0; j < cols; j++)
            l_sort_idx[j] = j;
        quick_sort(row, 0, cols - 1, l_sort_idx, AM_TOPK);
        fill(row, dst + (size_t)r * AM_TOPK);
    }
    return 0;
}

int32_t _post_sort_int8(int8_t *rows, int32_t nrows, int32_t cols, pnyp_t *dst)
{
    return post_sort(rows, nrows, cols, dst, [](const int8_t *row, pnyp_t *f) {
        // Scores are logits with unit scale. exp in double rounded to float and a float sum in
        // candidate order keep the probabilities bit-identical from run to run.
        float e[AM_TOPK];
        float sum = 0.0f;
        for (int32_t k = 0; k < AM_TOPK; k++) {
            float d = (float)((int32_t)row[k] - (int32_t)row[0]);
            e[k] = (float)exp((double)d);
            sum += e[k];
        }
        for (int32_t k = 0; k < AM_TOPK; k++) {
            f[k].idx = l_sort_idx[k];
            f[k].p = e[k] / sum;
        }
    });
}

int32_t _post_sort_fp(float *rows, int32_t nrows, int32_t cols, pnyp_t *dst)
{
    // For a model that already outputs probabilities: the ten best are passed on unchanged.
    return post_sort(rows, nrows, cols, dst, [](const float *row, pnyp_t *f) {
        for (int32_t k = 0; k < AM_TOPK; k++) {
            f[k].idx = l_sort_idx[k];
            f[k].p = row[k];
        }
    });
}

void am_softmax_int8(const int8_t *in, float *out, int32_t nrows, int32_t cols)
{
    for (int32_t r = 0; r < nrows; r++) {
        const int8_t *x = in + (size_t)r * cols;
        float *y = out + (size_t)r * cols;
        float mx = -1000.0f;
        for (int32_t j = 0; j < cols; j++)
            if (x[j] > mx)
                mx = x[j];
        float sum = 0.0f;
        for (int32_t j = 0; j < cols; j++) {
            y[j] = expf((float)x[j] - mx);
            sum += y[j];
        }
        for (int32_t j = 0; j < cols; j++)
            y[j] /= sum;
    }
}

int uint8_comp_down(const void *a, const void *b)
{
    return (int)(((const pnyp_t *)b)->p - ((const pnyp_t *)a)->p);
}

int float_comp_down(const void *a, const void *b)
{
    float d = ((const pnyp_t *)b)->p - ((const pnyp_t *)a)->p;
    int r;
    memcpy(&r, &d, sizeof r);
    return r;
}

// The decoders read out_frames rows of vocab_cnt scores; a model made for the other
// vocabulary or another window would hand them syllables of the wrong table without a word.
// One inference on a silent window at open shows what the model really gives.
static int32_t check_model_output(int32_t phone_type)
{
    uint8_t *silence = (uint8_t *)calloc((size_t)asrp.model_in_len, ASR_MEL_BINS);
    if (!silence)
        return -1;
    int8_t *out = NULL;
    uint32_t len = 0;
    int32_t rc = am_infer_model(silence, &out, &len);
    free(silence);
    const int64_t want = (int64_t)asrp.out_frames * asrp.vocab_cnt;
    if (rc != 0) {
        printf("model does not run on a window of %d mel frames (phone type %d needs "
               "out_frames %d x vocab_cnt %d = %lld scores)\n",
               asrp.model_in_len, phone_type, asrp.out_frames, asrp.vocab_cnt,
               (long long)want);
        return -1;
    }
    if ((int64_t)len != want) {
        printf("model output has %u scores, phone type %d needs out_frames %d x vocab_cnt %d "
               "= %lld\n",
               len, phone_type, asrp.out_frames, asrp.vocab_cnt, (long long)want);
        return -1;
    }
    return 0;
}

int32_t am_init(const char *model_name, int32_t phone_type)
{
    if (l_pnyp_buf)  // already open: never leak or re-enter a loaded model
        return -1;
    if (asrp.out_frames <= 0)
        return -1;
    l_pnyp_buf = (pnyp_t *)malloc((size_t)asrp.out_frames * AM_TOPK * sizeof(pnyp_t));
    if (!l_pnyp_buf)
        return -1;

    if (phone_type == 1) {
        am_vocab = am_pny_vocab;
        asrp.vocab_cnt = AM_PNY_VOCAB_CNT;
    } else if (phone_type == 2) {
        am_vocab = am_pnytone_vocab;
        asrp.vocab_cnt = AM_PNYTONE_VOCAB_CNT;
    } else {
        printf("phone type %d not support yet!\n", phone_type);
        free(l_pnyp_buf);
        l_pnyp_buf = NULL;
        return -1;
    }
    printf("load am vocab ok, vocab_cnt=%d\n", asrp.vocab_cnt);

    if (am_init_model(model_name, &out_type) != 0) {
        free(l_pnyp_buf);
        l_pnyp_buf = NULL;
        return -1;
    }
    if (check_model_output(phone_type) != 0) {
        am_deinit();
        return -1;
    }
    return 0;
}

static void dump_frames(void)
{
    puts("===================================");
    for (int32_t i = 0; i < asrp.out_frames; i++) {
        if (i < asrp.strip_l || i >= asrp.out_frames - asrp.strip_r) {
            printf("T=%04d ----:", l_dump_cnt);
        } else {
            printf("T=%04d ====:", l_dump_cnt);
            l_dump_cnt++;
        }
        const pnyp_t *f = l_pnyp_buf + (size_t)i * AM_TOPK;
        for (int32_t k = 0; k < 3; k++)
            printf("  %4d %-6s: %.3f;", f[k].idx, am_vocab[f[k].idx], f[k].p);
        putchar('\n');
    }
    puts("####");
}

pnyp_t *am_run(const uint8_t *mel)
{
    if (!l_pnyp_buf || !mel)
        return NULL;
    struct timespec t0 = utils_now();
    int8_t *out = NULL;
    uint32_t len = 0;
    int32_t ret = am_infer_model(mel, &out, &len);
    if (ts_asr_dbg_flag & ASR_DBG_AM_TIME)
        utils_time_line("AM Model", &t0);
    if (ret != 0 || !out)
        return NULL;

    const bool dump = (ts_asr_dbg_flag & ASR_DBG_AM_DUMP) != 0;
    const int32_t cols = asrp.vocab_cnt;
    int32_t sorted;
    if (dump)
        sorted = _post_sort_int8(out, asrp.out_frames, cols, l_pnyp_buf);
    else
        sorted = _post_sort_int8(out + (size_t)asrp.strip_l * cols, asrp.valid_frames, cols,
                                 l_pnyp_buf);
    if (sorted != 0)
        return NULL;
    if (dump)
        dump_frames();
    if (ts_asr_dbg_flag & ASR_DBG_AM_TIME)
        utils_time_line("decode_result", &t0);

    if (am_infer_clean() != 0)
        return NULL;
    return dump ? l_pnyp_buf + (size_t)asrp.strip_l * AM_TOPK : l_pnyp_buf;
}

void am_deinit(void)
{
    if (!l_pnyp_buf)
        return;
    am_deinit_model();
    free(l_pnyp_buf);
    l_pnyp_buf = NULL;
}
