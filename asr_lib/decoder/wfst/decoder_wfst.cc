// Large-vocabulary decoder (decoder type 4): loads a graph with its tables, maps the acoustic
// syllables onto graph input labels, runs the search block by block and hands the callback a
// words text and a pinyin text. A silence commits the sentence: its texts end with "," (or "."
// after a long silence), stay in front of every later result, and the search starts again.
#include <math.h>
#include <stdio.h>
#include <string.h>

#include "asr_lib/am/am_vocab.h"
#include "asr_lib/asr_param.h"
#include "asr_lib/decoder/decoder.h"
#include "asr_lib/decoder/wfst/dict.h"
#include "asr_lib/decoder/wfst/producer.h"
#include "asr_lib/decoder/wfst/search.h"
#include "asr_lib/decoder/wfst/sfst.h"

// Every text holds at most WFST_TEXT_MAX - 1 bytes and its NUL.
#define WFST_TEXT_MAX 8192

static asr_cb_t l_cb;
static int l_inited;
static producer_t l_producer;
static decoder_t *l_decoder;
static dict_t l_phones_dict;
static dict_t l_words_dict;
static uint8_t *l_sfst_buf;
static int32_t l_sfst_len;
static uint32_t *l_olabel_buf;
static int32_t l_olabel_len;
static uint32_t l_is_mmap;
static decode_result_t l_decode_result;
static char l_words_out[WFST_TEXT_MAX];
static char l_pny_out[WFST_TEXT_MAX];
static char *const l_cb_data[2] = {l_words_out, l_pny_out};

// One of the two texts (words or pinyin). commit holds the sentences committed so far, each
// ending in "," or "."; sentence_end[i] is its length after sentence i. The text handed out is
// the committed text, then the pieces held from a search that died (hold_text), then
// "piece " for every label of the current path as far as the pieces fit. Within a sentence the
// path of a block mostly extends the last block's, so the pieces of the labels that both paths
// share are kept rather than looked up again: len_after[i] is the text's length after label i.
typedef struct {
    char commit[WFST_TEXT_MAX];
    uint16_t commit_len;
    uint16_t sentences;
    uint16_t sentence_end[WFST_TEXT_MAX];
    char text[WFST_TEXT_MAX];
    uint32_t labels[DECODE_RESULT_MAX];
    uint16_t len_after[DECODE_RESULT_MAX];
    uint32_t cnt;    // labels held
    uint16_t head;   // length of the committed text and the held pieces in front
    bool valid;      // false: start again from the committed text
} wfst_text_t;

static wfst_text_t l_words_text;
static wfst_text_t l_pny_text;

static void forget_texts(void)
{
    l_words_text.valid = false;
    l_pny_text.valid = false;
}

static void empty_commit(wfst_text_t *t)
{
    t->commit[0] = '\0';
    t->commit_len = 0;
    t->sentences = 0;
}

// How far a start got; a failure or a stop releases in the reverse order.
enum held_t { HELD_NOTHING, HELD_GRAPH, HELD_PHONES, HELD_WORDS, HELD_SEARCH, HELD_ALL };

// Back to the stopped state: nothing released stays reachable from a static, and the label
// texts that pointed into the phone table are gone with it.
static void release(held_t held)
{
    if (held >= HELD_ALL)
        producer_am_deinit(&l_producer);
    if (held >= HELD_SEARCH)
        decoder_Deinit(l_decoder);
    if (held >= HELD_WORDS)
        dict_close(&l_words_dict);
    if (held >= HELD_PHONES)
        dict_close(&l_phones_dict);
    if (held >= HELD_GRAPH)
        sfst_close(l_is_mmap, l_sfst_buf, l_olabel_buf, l_sfst_len, l_olabel_len);
    l_cb = NULL;
    l_inited = 0;
    l_producer = producer_t{};
    l_decoder = NULL;
    l_words_dict = dict_t{};
    l_phones_dict = dict_t{};
    l_sfst_buf = NULL;
    l_olabel_buf = NULL;
    l_sfst_len = 0;
    l_olabel_len = 0;
    l_is_mmap = 0;
    forget_texts();
    memset(lm_tbl, 0, sizeof(lm_tbl));
    memset(am2lm, 0, sizeof(am2lm));
    lm_tbl_cnt = 0;
}

static int32_t fail(held_t held, int32_t code)
{
    release(held);
    return code;
}

static const char *or_null(const char *s) { return s ? s : "(null)"; }

static int32_t open_table(const char *path, dict_t *d)
{
    if (path && dict_open(path, d) == 0)
        return 0;
    printf("load %s error!\n", or_null(path));
    return -1;
}

// A NaN would poison every cost of the search. An infinite beam or background score is sound
// (a beam of +inf prunes nothing; a background of +inf reads no syllable that the candidates
// leave out), but the scale multiplies the log of a probability, and an infinite scale turns
// the log of 1 into NaN.
static bool usable_setting(const char *name, float value, bool may_be_infinite)
{
    if (may_be_infinite ? !isnan(value) : isfinite(value))
        return true;
    printf("decoder_wfst_init: %s %f is not a finite number\n", name, (double)value);
    return false;
}

// Label i of the graph is entry i of the phone table; syllable v of the acoustic vocabulary
// gets the first entry with its text, or LM_NO_LABEL (entry 1, which the producer never scores).
static void _preprocess_phones(void)
{
    lm_tbl_cnt = l_phones_dict.word_cnt;
    for (uint32_t i = 0; i < lm_tbl_cnt; i++)
        lm_tbl[i] = dict_get(&l_phones_dict, (int32_t)i);
    int32_t vocab_cnt = am_vocab ? asrp.vocab_cnt : 0;
    if (vocab_cnt > LM_TBL_MAX)
        vocab_cnt = LM_TBL_MAX;
    for (int32_t v = 0; v < vocab_cnt; v++) {
        am2lm[v] = LM_NO_LABEL;
        for (uint32_t i = 0; i < lm_tbl_cnt; i++) {
            if (strcmp(lm_tbl[i], am_vocab[v]) == 0) {
                am2lm[v] = (uint16_t)i;
                break;
            }
        }
    }
}

int32_t decoder_wfst_init(asr_cb_t cb, void *args, int32_t words)
{
    (void)words;
    // A second start replaces the first: the resources of the running decoder go first.
    decoder_wfst_deinit();
    struct timespec t0 = utils_now();
    const decoder_wfst_args_t *a = (const decoder_wfst_args_t *)args;
    if (!a) {
        puts("decoder_wfst_init: no argument record");
        return -1;
    }
    l_is_mmap = a->is_mmap;
    printf("decoder_wfst_init get args: %s, %s, %s, %s, %.3f, %.3f, %.3f, %d\n",
           or_null(a->sfst_name), or_null(a->sym_name), or_null(a->phones_txt),
           or_null(a->words_txt), (double)a->beam, (double)a->bg_prob, (double)a->scale,
           (int)l_is_mmap);

    if (!a->sfst_name || !a->sym_name) {
        puts("decoder_wfst_init: no graph path");
        return fail(HELD_NOTHING, -1);
    }
    if (sfst_open(a->sfst_name, a->sym_name, l_is_mmap, &l_sfst_buf, &l_olabel_buf, &l_sfst_len,
                  &l_olabel_len) != 0)
        return fail(HELD_NOTHING, -1);
    utils_time_line("Read FST", &t0);
    printf("Read Fst: state cnt %d, arc cnt %d\n", sfst_get_state_cnt(l_sfst_buf),
           sfst_get_arc_cnt(l_sfst_buf));

    if (open_table(a->phones_txt, &l_phones_dict) != 0)
        return fail(HELD_GRAPH, -2);
    if (l_phones_dict.word_cnt > LM_TBL_MAX) {
        printf("phone table %s has %u entries, more than %d\n", a->phones_txt,
               l_phones_dict.word_cnt, LM_TBL_MAX);
        printf("load %s error!\n", a->phones_txt);
        return fail(HELD_PHONES, -2);
    }
    utils_time_line("Read phones", &t0);
    _preprocess_phones();

    if (open_table(a->words_txt, &l_words_dict) != 0)
        return fail(HELD_PHONES, -3);
    utils_time_line("Read words", &t0);

    if (!usable_setting("beam", a->beam, true) || !usable_setting("bg_prob", a->bg_prob, true) ||
        !usable_setting("scale", a->scale, false))
        return fail(HELD_WORDS, -4);
    l_decoder = decoder_Init(l_sfst_buf, l_olabel_buf, a->beam);
    if (!l_decoder) {
        puts("decoder_Init failed!");
        return fail(HELD_WORDS, -4);
    }
    if (producer_am_init(&l_producer, asrp.vocab_cnt, AM_TOPK, (int32_t)lm_tbl_cnt, -a->bg_prob,
                         a->scale, asrp.valid_frames) != 0) {
        puts("producer_am_init failed!");
        return fail(HELD_SEARCH, -5);
    }
    l_cb = cb;
    l_inited = 1;
    decoder_wfst_clear();
    return 0;
}

void decoder_wfst_deinit(void)
{
    if (l_inited)
        release(HELD_ALL);
}

void decoder_wfst_clear(void)
{
    if (!l_inited)
        return;
    empty_commit(&l_words_text);
    empty_commit(&l_pny_text);
    forget_texts();
    decoder_Clear(l_decoder);
}

// Frees room for `need` more bytes after the first `len` of t's text by dropping whole
// committed sentences from its front, the oldest first, so that a long session keeps
// receiving its newest words. Nothing is dropped when even all of them would not make room:
// the piece is skipped then. `done` labels have their lengths in len_after. Returns the bytes
// dropped.
static size_t drop_sentences(wfst_text_t *t, size_t len, size_t need, uint32_t done)
{
    size_t excess = len + need - (WFST_TEXT_MAX - 1);
    if (excess > t->commit_len)
        return 0;
    uint16_t k = 0;
    while (t->sentence_end[k] < excess)
        k++;
    const size_t drop = t->sentence_end[k];
    // Sentences end at "," or ".", which are ASCII: a cut there never splits a character.
    memmove(t->commit, t->commit + drop, t->commit_len - drop + 1);
    memmove(t->text, t->text + drop, len - drop);
    t->commit_len = (uint16_t)(t->commit_len - drop);
    t->head = (uint16_t)(t->head - drop);
    for (uint32_t i = 0; i < done; i++)
        t->len_after[i] = (uint16_t)(t->len_after[i] - drop);
    t->sentences = (uint16_t)(t->sentences - (k + 1));
    for (uint16_t i = 0; i < t->sentences; i++)
        t->sentence_end[i] = (uint16_t)(t->sentence_end[i + k + 1] - drop);
    return drop;
}

// Builds the text of the labels into out and returns its length. A label outside the table
// has no piece; a piece that does not fit even after dropping old sentences is skipped, and a
// later, shorter one may still fit.
static size_t build_text(wfst_text_t *t, char *out, const uint32_t *labels, uint32_t n,
                         const dict_t *table)
{
    if (!t->valid) {
        memcpy(t->text, t->commit, t->commit_len);
        t->head = t->commit_len;
        t->cnt = 0;
        t->valid = true;
    }
    uint32_t same = 0;
    while (same < n && same < t->cnt && labels[same] == t->labels[same])
        same++;
    size_t len = same ? t->len_after[same - 1] : t->head;
    for (uint32_t i = same; i < n; i++) {
        if (labels[i] < table->word_cnt) {
            const char *piece = dict_get(table, (int32_t)labels[i]);
            size_t plen = strlen(piece);
            if (len + plen + 1 >= WFST_TEXT_MAX)
                len -= drop_sentences(t, len, plen + 1, i);
            if (len + plen + 1 < WFST_TEXT_MAX) {
                memcpy(t->text + len, piece, plen);
                t->text[len + plen] = ' ';
                len += plen + 1;
            }
        }
        t->labels[i] = labels[i];
        t->len_after[i] = (uint16_t)len;
    }
    t->cnt = n;
    // The callback gets a copy: what it does to it cannot reach the kept text.
    memcpy(out, t->text, len);
    out[len] = '\0';
    return len;
}

// The mark replaces the text's last byte: the blank after the last piece, or the mark of the
// previous commit when nothing was added since (the sentence then ends where it ended).
static void commit_text(wfst_text_t *t, char *out, size_t len, char mark)
{
    if (len == 0)
        return;
    out[len - 1] = mark;
    memcpy(t->commit, out, len + 1);
    if (len > t->commit_len)
        t->sentence_end[t->sentences++] = (uint16_t)len;
    t->commit_len = (uint16_t)len;
}

// The search died: the pieces that the last good block read stay in front of whatever the
// restarted search reads, up to the next commit, as if the search had gone on.
static void hold_text(wfst_text_t *t)
{
    if (!t->valid)
        return; // nothing read since the last commit or clear
    if (t->cnt)
        t->head = t->len_after[t->cnt - 1];
    t->cnt = 0;
}

static void _gen_result(char *words_out, char *pny_out, char mark)
{
    const decode_result_t *r = &l_decode_result;
    size_t wlen = build_text(&l_words_text, words_out, r->olabel, r->olabel_cnt, &l_words_dict);
    size_t plen = build_text(&l_pny_text, pny_out, r->ilabel, r->ilabel_cnt, &l_phones_dict);
    if (!mark)
        return;
    commit_text(&l_words_text, words_out, wlen, mark);
    commit_text(&l_pny_text, pny_out, plen, mark);
    forget_texts();
    decoder_Clear(l_decoder);
}

static void print_path(void)
{
    const decode_result_t *r = &l_decode_result;
    puts("========Print Decode ARC Sequence");
    decoder_PrintArcs(r->arc_idx, (int32_t)r->arc_idx_cnt);
    puts("========Print Decode Symbol In Sequence");
    decoder_PrintSymbols(r->ilabel, (int32_t)r->ilabel_cnt, &l_phones_dict);
    puts("========Print Decode Symbol Out Sequence");
    decoder_PrintSymbols(r->olabel, (int32_t)r->olabel_cnt, &l_words_dict);
}

int32_t decoder_wfst_run(pnyp_t *frames)
{
    if (!l_cb)
        return 0;
    char mark = '\0';
    int32_t r = producer_am_push(&l_producer, frames, asrp.valid_frames);
    if (r < 0) {
        puts("producer_am_push error!");
        return -1;
    }
    if (r == 1) {
        puts("### SIL to clear decoder!");
        mark = ',';
    } else if (r == 2) {
        puts("### Long SIL to clear decoder!");
        mark = '.';
    }
    if (decoder_Decoding(l_decoder, &l_producer) != 0) {
        puts("cur frame no decoder result");
        // Speech outside the graph leaves no token, and a dead search would stay dead: it
        // starts again here, as at a commit, and what was read before is held for the next
        // callback and commit. This block has no path of its own to report.
        hold_text(&l_words_text);
        hold_text(&l_pny_text);
        decoder_Clear(l_decoder);
        puts("no token survived, search restarted");
        return -1;
    }
    const bool dbg = (ts_asr_dbg_flag & ASR_DBG_WFST_PATH) != 0;
    // Without a path there is nothing true to report: the block is skipped, the committed
    // texts and the search stay as they are.
    if (decoder_GetBestPath(l_decoder, &l_decode_result) != 0) {
        if (dbg)
            puts("decoder_GetBestPath failed!");
        return -1;
    }
    if (dbg)
        print_path();
    _gen_result(l_words_out, l_pny_out, mark);
    char *texts[2] = {l_cb_data[0], l_cb_data[1]};
    // Last: the callback may stop or restart this decoder.
    l_cb(texts, 2);
    return 0;
}
