/*
 * Loads an SFST graph image, by reading or by mapping its file, together with a mapped file of one
 * 4-byte output label per arc, and answers lookups on it. sfst_open checks the header, the state
 * table and every arc once, so the lookups after it index the image checking no more than the
 * state or arc number. The pair must be released with sfst_close under the same is_mmap flag. Arcs
 * are read through _parse_arc, by state (the iterator, the final cost, the dumps) or by index,
 * where SFST_START_ARC_IDX stands for a start arc into state 0 kept outside the image.
 */
#include "asr_lib/decoder/wfst/sfst.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>

#include "asr_lib/decoder/wfst/file_map.h"

// Entry i of the table is i × 0.03125, the four macros nesting 4 × 4 × 4 × 4 = 256 entries: entry
// 40, for instance, is 1.25.
#define SFST_W1(b) (float)(b) * 0.03125f
#define SFST_W4(b) SFST_W1(b), SFST_W1((b) + 1), SFST_W1((b) + 2), SFST_W1((b) + 3)
#define SFST_W16(b) SFST_W4(b), SFST_W4((b) + 4), SFST_W4((b) + 8), SFST_W4((b) + 12)
#define SFST_W64(b) SFST_W16(b), SFST_W16((b) + 16), SFST_W16((b) + 32), SFST_W16((b) + 48)
alignas(64) const float sfst_weight_tbl[256] = {SFST_W64(0), SFST_W64(64), SFST_W64(128),
                                                SFST_W64(192)};

// Storage for the start arc, which lies outside the image; sfst_first_arc and sfst_get_arc at
// SFST_START_ARC_IDX both point at it.
uint8_t sfst_first_arc_data[5];
sfst_arc_t sfst_first_arc = {sfst_first_arc_data, 0, 0, 0, 0.0f};

namespace {

inline uint32_t rd32(const uint8_t *p) { return sfst_rd32(p); }

// Header fields are 32-bit words after the four magic bytes: state count at byte 4, arc count at
// 8, state-table offset at 12, arc-table offset at 16; the version sits at 20.
inline uint32_t head_state_cnt(const uint8_t *image) { return rd32(image + 4); }
inline uint32_t head_arc_cnt(const uint8_t *image) { return rd32(image + 8); }
inline uint32_t head_state_oft(const uint8_t *image) { return rd32(image + 12); }
inline uint32_t head_arc_oft(const uint8_t *image) { return rd32(image + 16); }

// Every later lookup trusts the image, so everything it relies on is proven once here.
// Returns 0, or -1 after a message.
int32_t check_image(const char *name, const uint8_t *image, uint64_t len)
{
    if (len < SFST_HEAD_SIZE) {
        printf("sfst %s too short: %llu bytes < header %d\n", name, (unsigned long long)len,
               SFST_HEAD_SIZE);
        return -1;
    }
    uint32_t version = rd32(image + 20);
    if (image[0] != 'S' || image[1] != 'F' || image[2] != 'S' || image[3] != 'T' ||
        version != 1) {
        printf("sfst head magic or version not right, %c%c%c%c != SFST, or %d != 1\n", image[0],
               image[1], image[2], image[3], (int)version);
        return -1;
    }
    // Widened to 64 bits so that offset plus size below cannot wrap: a 32-bit state_oft near 4 GB
    // plus 4 × state_cnt would otherwise come out small and pass.
    uint64_t state_cnt = head_state_cnt(image), arc_cnt = head_arc_cnt(image);
    uint64_t state_oft = head_state_oft(image), arc_oft = head_arc_oft(image);
    // The state table holds 32-bit words, so its offset must be a multiple of 4; state_oft 6, for
    // instance, is refused.
    if (state_oft % 4 != 0) {
        printf("sfst %s: state table offset %llu not a multiple of 4\n", name,
               (unsigned long long)state_oft);
        return -1;
    }
    if (state_oft + 4 * state_cnt > len) {
        printf("sfst %s: state table (%llu states at %llu) outside the file of %llu bytes\n",
               name, (unsigned long long)state_cnt, (unsigned long long)state_oft,
               (unsigned long long)len);
        return -1;
    }
    uint64_t arc_end = arc_oft + SFST_ARC_SIZE * arc_cnt;
    if (arc_end > len) {
        printf("sfst %s: arc table (%llu arcs at %llu) outside the file of %llu bytes\n", name,
               (unsigned long long)arc_cnt, (unsigned long long)arc_oft,
               (unsigned long long)len);
        return -1;
    }
    // Start offsets must not decrease, must lie within [arc_oft, arc_end] and fall on an arc
    // boundary; starting prev at arc_oft makes the first test also refuse an offset before the arc
    // table. An offset equal to arc_end passes.
    uint64_t prev = arc_oft;
    for (uint64_t s = 0; s < state_cnt; s++) {
        uint64_t oft = rd32(image + state_oft + 4 * s);
        if (oft < prev || oft > arc_end || (oft - arc_oft) % SFST_ARC_SIZE != 0) {
            printf("sfst %s: state %llu offset %llu does not start an arc range\n", name,
                   (unsigned long long)s, (unsigned long long)oft);
            return -1;
        }
        prev = oft;
    }
    // Every arc's next state is checked here, so the search can index its per-state slots with it
    // without a check of its own.
    for (uint64_t a = 0; a < arc_cnt; a++) {
        uint32_t next, ilabel;
        float w;
        _parse_arc(image + arc_oft + SFST_ARC_SIZE * a, &next, &ilabel, &w);
        if (next >= state_cnt) {
            printf("sfst %s: arc %llu next state %u >= state cnt %llu\n", name,
                   (unsigned long long)a, next, (unsigned long long)state_cnt);
            return -1;
        }
    }
    return 0;
}

} // namespace

int32_t sfst_open(const char *sfst_name, const char *sym_name, uint32_t is_mmap, uint8_t **image,
                  uint32_t **olabels, int32_t *image_len, int32_t *olabels_len)
{
    uint8_t *img = NULL;
    uint64_t len = 0;
    // A mapped graph is populated at once because the check at load reads every arc anyway;
    // faulting it in page by page costs twice as long.
    int32_t rc = is_mmap == 0 ? wfst_read_file(sfst_name, "buf", &img, &len)
                              : wfst_map_file(sfst_name, &img, &len, true);
    if (rc != 0)
        return -1;

    // Gives the image back the way it was obtained, on every failure path after this point.
    auto release_image = [&]() {
        if (is_mmap == 0)
            free(img);
        else
            munmap(img, (size_t)len);
    };
    // The caller keeps the sizes as int32; a larger file could not be released correctly.
    if (len > INT32_MAX) {
        printf("sfst %s too large: %llu bytes\n", sfst_name, (unsigned long long)len);
        release_image();
        return -1;
    }
    if (check_image(sfst_name, img, len) != 0) {
        release_image();
        return -1;
    }

    uint8_t *lab = NULL;
    uint64_t lab_len = 0;
    if (wfst_map_file(sym_name, &lab, &lab_len, false) != 0) {
        release_image();
        return -1;
    }
    uint64_t arc_cnt = head_arc_cnt(img);
    // The label file needs 4 bytes per arc: with 10 arcs, 39 bytes give 39 / 4 = 9 and are
    // refused, while extra bytes are accepted. The outputs are written only once every check has
    // passed.
    if (lab_len > INT32_MAX || lab_len / 4 < arc_cnt) {
        printf("sym %s: %llu bytes do not hold one label for each of %llu arcs\n", sym_name,
               (unsigned long long)lab_len, (unsigned long long)arc_cnt);
        munmap(lab, (size_t)lab_len);
        release_image();
        return -1;
    }

    *image = img;
    *olabels = (uint32_t *)lab;
    *image_len = (int32_t)len;
    *olabels_len = (int32_t)lab_len;
    return 0;
}

void sfst_close(uint32_t is_mmap, uint8_t *image, uint32_t *olabels, int32_t image_len,
                int32_t olabels_len)
{
    // A read image is freed (free of null does nothing); a mapped one is unmapped only when
    // non-null. The labels are always a mapping, as sfst_open made them.
    if (is_mmap == 0)
        free(image);
    else if (image)
        munmap(image, (size_t)image_len);
    if (olabels)
        munmap(olabels, (size_t)olabels_len);
}

int32_t sfst_get_state_cnt(const uint8_t *image) { return (int32_t)head_state_cnt(image); }

int32_t sfst_get_arc_cnt(const uint8_t *image) { return (int32_t)head_arc_cnt(image); }

int32_t sfst_iter_state_init(const uint8_t *image, uint32_t state, sfst_iter_t *iter)
{
    // A state out of range gets a message and -1, with iter left untouched; the search calls this
    // only for that message.
    uint32_t state_cnt = head_state_cnt(image);
    if (state >= state_cnt) {
        printf("state in %d >= state cnt %d invalid\n", (int)state, (int)state_cnt);
        return -1;
    }
    iter->state = state;
    sfst_state_arcs(image, state, &iter->begin, &iter->end);
    iter->cur = iter->begin;
    return 0;
}

int32_t sfst_iter_state(sfst_iter_t *iter, sfst_arc_t *arc)
{
    // The iterator has no label table, so every arc it yields carries SFST_NO_OLABEL; sfst_get_arc
    // is the way to an output label.
    if (iter->cur >= iter->end)
        return 0;
    arc->data = iter->cur;
    _parse_arc(iter->cur, &arc->nextstate, &arc->ilabel, &arc->weight);
    arc->olabel = SFST_NO_OLABEL;
    iter->cur += SFST_ARC_SIZE;
    return 1;
}

int32_t sfst_get_arc_idx(const uint8_t *image, const uint8_t *p)
{
    // p must point at an arc in the image's arc table: its byte distance from the table start over
    // SFST_ARC_SIZE, so the arc at arc_oft + 3 × SFST_ARC_SIZE is index 3.
    return (int32_t)((p - image - (intptr_t)head_arc_oft(image)) / SFST_ARC_SIZE);
}

int32_t sfst_get_arc(const uint8_t *image, const uint32_t *olabels, uint32_t idx,
                     sfst_arc_t *arc)
{
    // The start arc: into state 0, input label 0, no output label, weight 0, and no bounds check
    // against the arc count.
    if (idx == SFST_START_ARC_IDX) {
        arc->data = sfst_first_arc_data;
        arc->nextstate = 0;
        arc->ilabel = 0;
        arc->olabel = SFST_NO_OLABEL;
        arc->weight = 0.0f;
        return 0;
    }
    uint32_t arc_cnt = head_arc_cnt(image);
    if (idx >= arc_cnt) {
        printf("arc_idx %d >= arc_cnt %d invalid\n", (int)idx, (int)arc_cnt);
        return -1;
    }
    const uint8_t *p = image + head_arc_oft(image) + (uint64_t)SFST_ARC_SIZE * idx;
    arc->data = p;
    _parse_arc(p, &arc->nextstate, &arc->ilabel, &arc->weight);
    // Without a label table the arc gets SFST_NO_OLABEL.
    arc->olabel = olabels ? olabels[idx] : SFST_NO_OLABEL;
    return 0;
}

float sfst_get_finalcost(const uint8_t *image, uint32_t state)
{
    uint32_t state_cnt = head_state_cnt(image);
    // After the message, a state out of range yields 0.0f.
    if (state >= state_cnt) {
        printf("state in %d >= state cnt %d invalid\n", (int)state, (int)state_cnt);
        return 0.0f;
    }
    const uint8_t *begin, *end;
    sfst_state_arcs(image, state, &begin, &end);
    // An empty range has no last arc; the bytes before it belong to another state.
    if (end == begin)
        return SFST_NOT_FINAL;
    uint32_t next, ilabel;
    float w;
    // A state is final when its last arc loops back to itself with SFST_FINAL_LABEL; that arc's
    // weight is the final cost.
    _parse_arc(end - SFST_ARC_SIZE, &next, &ilabel, &w);
    return (next == state && ilabel == SFST_FINAL_LABEL) ? w : SFST_NOT_FINAL;
}

int32_t sfst_print_state(const uint8_t *image)
{
    int32_t state_cnt = (int32_t)head_state_cnt(image);
    const uint8_t *tbl = image + head_state_oft(image);
    puts("Dump state-oft table");
    printf("state_cnt=%d, state_oft=%d; arc_cnt=%d, arc_oft=%d\n", state_cnt,
           (int)head_state_oft(image), (int)head_arc_cnt(image), (int)head_arc_oft(image));
    puts("state  oft(uint32_t unit)");
    puts("==============================================");
    int32_t i = 0;
    // Four states per line, then the rest on one line: with 10 states, 0 to 7 fill two lines and 8
    // and 9 follow.
    for (; i + 3 < state_cnt; i += 4)
        printf("%6d:%-6d, %6d:%-6d, %6d:%-6d, %6d:%-6d,\n", i, (int)rd32(tbl + 4 * i), i + 1,
               (int)rd32(tbl + 4 * (i + 1)), i + 2, (int)rd32(tbl + 4 * (i + 2)), i + 3,
               (int)rd32(tbl + 4 * (i + 3)));
    for (; i < state_cnt; i++)
        printf("%6d:%-6d, ", i, (int)rd32(tbl + 4 * i));
    printf("\n");
    return 0;
}

int32_t sfst_print_state_arc(const uint8_t *image, const uint32_t *olabels, uint32_t state)
{
    sfst_iter_t it;
    if (sfst_iter_state_init(image, state, &it) != 0)
        return -1;
    printf("stat %d==============================================\n", (int)state);
    sfst_arc_t arc;
    while (sfst_iter_state(&it, &arc)) {
        // Self-loops, the final marker among them, are left out of the dump.
        if (arc.nextstate == state)
            continue;
        printf("%7d,%7d,%7d,%7d,  %.6f\n", (int)state, (int)arc.nextstate, (int)arc.ilabel,
               olabels ? (int)olabels[sfst_get_arc_idx(image, arc.data)] : -1, arc.weight);
    }
    printf("\n");
    return 0;
}
