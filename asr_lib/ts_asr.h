/* tovik speech engine: the C interface.
 *
 * An offline Mandarin recogniser. It reads 16 kHz mono 16-bit audio from a source, turns it
 * into 80-byte log-mel frames every 8 ms, runs an acoustic model (ncnn file format) over a
 * window of them, and hands the ten best pinyin syllables of every 64 ms output frame to the
 * result decoders that the caller switched on; each decoder reports through a callback.
 *
 * A session:
 *
 *     asr_args_t model = {"models/am", 192, 6, 6, 2, 1};
 *     if (ts_asr_init(ASR_DEV_WAV, "talk.wav", &model, 0) != 0) return 1;
 *     decoder_dig_args_t dig = {640};
 *     ts_asr_decoder_cfg(DECODER_TYPE_DIG, on_digits, &dig, 1);
 *     while (ts_asr_run(1) == 1) { }        on_digits is called once per block
 *     ts_asr_deinit();
 *
 * Threads and state: there is one engine per process, kept in file-scope state. Drive it from
 * one thread; it starts no threads and takes no locks. Callbacks run synchronously on that
 * thread, inside ts_asr_run and ts_asr_wfst_run.
 *
 * Results: 0 means success, a negative value failure. The engine prints the reason of every
 * failure as one line on standard output (the model runtime writes its own lines to standard
 * error); no call returns an error text.
 *
 * Ownership: every record and text the caller passes in is read only during the call, unless
 * a call below says otherwise. Everything the engine hands out (callback data, the syllable
 * table) belongs to the engine.
 *
 * This header needs only <stdint.h> and compiles as C99, C11 and C++. */
#ifndef TOVIK_TS_ASR_H
#define TOVIK_TS_ASR_H

#include <stdint.h>

#include "asr_lib/tovik_c.h"

TOVIK_BEGIN_C

/* ---- Audio and frames ------------------------------------------------------------------- */

enum {
    ASR_SAMPLE_RATE = 16000, /* Hz; one channel of signed 16-bit samples */
    ASR_MEL_HOP = 128,       /* samples between two mel frames (8 ms) */
    ASR_MEL_WINDOW = 512,    /* samples analysed for one mel frame (32 ms) */
    ASR_MEL_BINS = 80,       /* bytes in one mel frame: the model's input width */
    ASR_MEL_PER_OUT = 8,     /* mel frames per model output frame (64 ms) */
    ASR_OUT_SAMPLES = ASR_MEL_HOP * ASR_MEL_PER_OUT /* samples per output frame: 1,024 */
};

/* One acoustic candidate: a syllable and its probability. */
typedef struct {
    int32_t idx; /* index into the syllable table (ts_asr_get_am_vocab) */
    float p;     /* softmax probability among the frame's ten candidates */
} pnyp_t;

/* A candidate frame is AM_TOPK candidates, most probable first. */
#define AM_TOPK 10

/* ---- Opening the engine ----------------------------------------------------------------- */

/* The model record of ts_asr_init. The Python module's defaults are given in brackets. */
typedef struct {
    const char *model_name; /* path without extension: reads model_name".param" and ".bin" */
    int32_t model_in_len;   /* mel frames in the model's input window [192] */
    int32_t strip_l;        /* output frames dropped at the start of each inference [6] */
    int32_t strip_r;        /* output frames dropped at the end of each inference [6] */
    int32_t phone_type;     /* syllable table: 1 toneless (408 entries), 2 toned (1,250) [2] */
    int32_t agc;            /* nonzero: level every analysis frame with gain control [1] */
} asr_args_t;

/* An audio source made by the caller (ASR_DEV_CUSTOM). The engine calls the four operations
 * on its own thread:
 *   init(name)   once when the engine opens; name is the address of this record itself.
 *                0 on success.
 *   read(dst, n) for every block: store n samples into dst and return n; at the end of the
 *                audio store what is left, fill the rest of dst with zeros and return the
 *                count of real samples; return 0 when nothing more comes (dst untouched) and
 *                a negative value on a read error. 0 and negative values end ts_asr_run.
 *   clear()      on ts_asr_clear: start over (rewind, or drop what is held back).
 *   deinit()     once when the engine closes; release everything.
 * All four operations are required: ts_asr_init refuses (-1) a null record or one with a
 * null operation, naming what is missing. The record must stay valid and unchanged until
 * ts_asr_deinit has returned. */
typedef struct {
    int32_t (*init)(const char *name);
    int32_t (*read)(int16_t *dst, int32_t n);
    void (*clear)(void);
    void (*deinit)(void);
} asr_dev_t;

/* Device types of ts_asr_init and ts_asr_set_dev. */
enum {
    ASR_DEV_PCM = 0,   /* device_name: a raw file of little-endian int16 samples, no header */
    ASR_DEV_MIC = 1,   /* device_name: an ALSA capture device, such as "default" */
    ASR_DEV_WAV = 2,   /* device_name: a WAV file, 16,000 Hz, one channel */
    ASR_DEV_CUSTOM = 5 /* device_name: (const char *) the address of the caller's asr_dev_t */
};

/* Debug bits of ts_asr_init's last argument; each adds lines on standard output. */
enum {
    ASR_DBG_MICRAW = 0x01,    /* capture source: write the captured samples to "micraw.pcm" */
    ASR_DBG_MICPCM = 0x02,    /* create an empty "mic.pcm" */
    ASR_DBG_AM_DUMP = 0x04,   /* the three best syllables of every output frame */
    ASR_DBG_WFST_PATH = 0x08, /* large vocabulary: best path, producer rows, search statistics */
    ASR_DBG_PP_TIME = 0x10,   /* timing lines "AGC", "CAL_MEL" */
    ASR_DBG_AM_TIME = 0x20,   /* timing lines "AM Model", "decode_result" */
    ASR_DBG_KWS_TIME = 0x40,  /* timing line "KWS" */
    ASR_DBG_WFST_TIME = 0x80  /* timing lines "WFST", "Decodeing" */
};

/* The debug mask in force: ts_asr_init's last argument. */
TOVIK_API extern int32_t ts_asr_dbg_flag;

/* Opens the engine: starts the source, then loads the acoustic model.
 *
 * The geometry follows from the record: out_frames = model_in_len / 8 output frames per
 * inference, of which valid_frames = out_frames - strip_l - strip_r reach the decoders each
 * block; a block reads valid_frames x ASR_OUT_SAMPLES new samples (ts_asr_get_frame_time).
 * model_in_len must be at least 8 and the model's input length, the strips must not be
 * negative, and at least one valid frame must remain.
 *
 * Returns 0 when open; -1 for a bad record or geometry, an unknown device type, a caller's
 * source record that is missing or incomplete, a source that cannot start or a model that
 * cannot load, and then nothing is open. Refused (-1) while the
 * engine is open and from inside a callback. The record and its texts are read only during
 * the call; with ASR_DEV_CUSTOM the asr_dev_t must outlive the engine (see above). */
TOVIK_API int32_t ts_asr_init(int32_t device_type, const char *device_name,
                              const asr_args_t *args, int32_t dbg_flag);

/* Closes the engine: removes every decoder, unloads the model, closes the source. Does nothing
 * when the engine is not open; refused from inside a callback. ts_asr_init may follow. */
TOVIK_API void ts_asr_deinit(void);

/* Replaces the audio source of the open engine (ASR_DEV_PCM, ASR_DEV_MIC or ASR_DEV_WAV only)
 * and clears the decoders' histories; the model, geometry and decoders stay. The old source
 * is closed first, so on failure (-1) the engine stays open without a source: ts_asr_run then
 * completes no block until a ts_asr_set_dev succeeds. -1 when the engine is not open. */
TOVIK_API int32_t ts_asr_set_dev(int32_t device_type, const char *device_name);

/* ---- Result decoders -------------------------------------------------------------------- */

/* The result callback. data and len depend on the decoder (below); data belongs to the
 * engine and is valid only until the callback returns: copy what you keep. The result is
 * ignored. A callback may call ts_asr_clear and ts_asr_decoder_cfg (the change applies to the
 * decoders that run after it in the same block), but not ts_asr_init or ts_asr_deinit, and
 * not ts_asr_run or ts_asr_wfst_run (each is refused with a message). */
typedef int32_t (*asr_cb_t)(void *data, int32_t len);

/* Decoder types: ts_asr_decoder_cfg adds exactly one of them, removes any mask of them.
 * In every block the decoders run, and call back, in the order raw, digit, large vocabulary,
 * keyword. */
enum {
    /* The block's candidate frames themselves. Arguments: none (NULL, 0 words).
     * Callback: data is (pnyp_t *) valid_frames x AM_TOPK candidates, frame after frame in
     * time order; len is valid_frames. */
    DECODER_TYPE_RAW = 1,

    /* Spoken numbers. Arguments: decoder_dig_args_t (1 word). Reads the toned table
     * (phone_type 2); a start with more than 64 valid frames fails (-1). Callback, every block: data is (const char *) a NUL-terminated
     * text over "0123456789SBQW._" (S ten, B hundred, Q thousand, W ten thousand, "." point,
     * "_" a pause), read anew from the last 64 output frames (about 4.1 s); len is its
     * length in bytes, at most 64. */
    DECODER_TYPE_DIG = 2,

    /* Large-vocabulary search over a decoding graph. Arguments: decoder_wfst_args_t
     * (8 words). Start results: -1 no record, or the graph or its output-label table cannot
     * be loaded; -2 the phone table (also one of more than 5000 entries); -3 the word table;
     * -4 the search (also a beam or bg_prob that is NaN, or a scale that is not a finite
     * number); -5 the frame producer (also an empty phone table). A failed start holds
     * nothing. Callback, each block whose search holds a hypothesis: data is
     * (const char *const *) two NUL-terminated UTF-8 texts {words, pinyin}; len is 2. The
     * texts grow over a sentence; a silence commits the sentence with "," and a long silence
     * with ".", and committed sentences stay in front until ts_asr_clear. Speech that the
     * graph cannot read leaves the search no hypothesis: that block has no callback, the
     * search starts again, and what was read before it stays in the texts. A text never
     * exceeds 8191 bytes: to make room for new words its oldest committed sentences are
     * dropped, in each text on its own. */
    DECODER_TYPE_WFST = 4,

    /* Keyword spotting. Arguments: decoder_kws_args_t (4 words). A start fails (-1) outside
     * 1 to 100 valid frames, or for a keyword it cannot parse. Callback, every block: data is (const float *) one score per keyword in the
     * order given, len is kw_cnt. A score at or above the keyword's gate is a detection; the
     * same detection reported again in a later block comes negated (-score). */
    DECODER_TYPE_KWS = 8,

    DECODER_TYPE_ALL = 0xffff /* removal mask of every decoder */
};

/* DECODER_TYPE_DIG's arguments. */
typedef struct {
    int32_t blank_ms; /* milliseconds of blank that make a "_"; kept as blank_ms / 64 frames */
} decoder_dig_args_t;

/* DECODER_TYPE_KWS's arguments. A new start replaces every keyword and similar row. */
typedef struct {
    const char *const *kw_pny; /* kw_cnt texts of 1 to 6 syllables of the syllable table,
                                  separated by single spaces, such as "ni3 hao3" */
    const float *kw_gate;      /* kw_cnt detection thresholds */
    int32_t kw_cnt;            /* 0 to 100 keywords */
    int32_t auto_similar;      /* nonzero: a syllable's tone variants count as the syllable */
} decoder_kws_args_t;

/* DECODER_TYPE_WFST's arguments. A symbol table is read as text, one entry per line, when
 * the text after the first dot of its path is "txt", as a binary "DICT" table when it is
 * "bin"; any other path is refused ("./words.txt" too). */
typedef struct {
    const char *sfst_name;  /* the decoding graph (SFST file) */
    const char *sym_name;   /* the graph's output-label table */
    const char *phones_txt; /* the graph's input symbols: pinyin syllables */
    const char *words_txt;  /* the graph's output symbols: words */
    float beam;             /* search beam [8.0] */
    float bg_prob;          /* a syllable that no candidate names scores -bg_prob [10.0] */
    float scale;            /* factor on the log of a candidate's probability [0.5] */
    uint32_t is_mmap;       /* nonzero: map the graph instead of reading it */
} decoder_wfst_args_t;

/* With a callback: adds the decoder of type `type` (exactly one DECODER_TYPE_*) with `args`,
 * its argument record (read only during the call). `words` is not read: each decoder knows
 * its record's type. Pass the record's size in 32-bit words on the 32-bit board, as the
 * Python module does: 0 raw, 1 digit, 4 keyword, 8 large vocabulary (on a 64-bit machine
 * the keyword and large-vocabulary records are larger; any value works). Adding a decoder
 * that is active starts it afresh with the new callback and record. Returns 0; -1 for a type
 * that is not exactly one of the four, or when the engine is not open; or the decoder's own
 * failure code, and then that decoder is inactive.
 * Without a callback (NULL): removes every decoder whose bit is set in `type` and returns 0. */
TOVIK_API int32_t ts_asr_decoder_cfg(int32_t type, asr_cb_t cb, void *args, int32_t words);

/* Registers up to 10 texts of the syllable table (`similar`, `n` of them) that the keyword
 * spotter hears as the syllable `pny`, replacing the first n entries of its row. Only while
 * DECODER_TYPE_KWS is active; a new start of the spotter drops every registration. 0; -1 when
 * the spotter is not active, `pny` is not in the table or n is above 10, and -1 with the row
 * emptied when a similar text is not in the table. */
TOVIK_API int32_t ts_asr_kws_reg_similar(const char *pny, const char **similar, int32_t n);

/* ---- Running ---------------------------------------------------------------------------- */

/* Processes up to `frame` blocks: read new audio, run the model, hand the candidate frames to
 * every active decoder, whose callbacks have returned before the next block starts. Returns
 * the number of blocks completed: fewer than `frame` when the source has nothing more (or
 * fails) or the model run fails; 0 for frame <= 0, when the engine is not open, and from
 * inside a callback. The last partial block of a file is completed, padded with zeros. */
TOVIK_API int32_t ts_asr_run(int32_t frame);

/* Hands caller-made candidate frames (valid_frames x AM_TOPK pnyp_t) to the active decoders,
 * exactly as one block of ts_asr_run would, without audio or model. Does nothing when the
 * engine is not open or frames is NULL; refused from inside a callback. */
TOVIK_API void ts_asr_wfst_run(pnyp_t *frames);

/* Resets the open engine without closing it: the source starts over, the audio windows are
 * zeroed and every decoder's history is cleared. Does nothing when the engine is not open. */
TOVIK_API void ts_asr_clear(void);

/* ---- Information ------------------------------------------------------------------------ */

/* Milliseconds of new audio per block: 768 with the record {192, 6, 6}; 0 before the first
 * ts_asr_init. Callable at any time. */
TOVIK_API int32_t ts_asr_get_frame_time(void);

/* The syllable table that pnyp_t.idx points into: *vocab receives the table of texts (owned
 * by the engine, valid for the life of the program; NULL until an open has chosen one), *cnt
 * its entry count (408 or 1,250; 0 before the first ts_asr_init, -1 from a ts_asr_init until
 * it has chosen the table). The last entry, "_", is the blank. Either pointer may be NULL.
 * Callable at any time. */
TOVIK_API void ts_asr_get_am_vocab(const char *const **vocab, int32_t *cnt);

TOVIK_END_C

#endif
