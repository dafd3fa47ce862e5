/*
 * Loads a label-to-text table and returns each entry's text by index, in one of two forms chosen
 * by the path's suffix. The text form reads the whole file, turns every newline into a NUL and
 * builds a malloc'd offset table. The binary form maps the file, checks its header and offsets,
 * and points straight into the mapping. The type set at open tells dict_close whether to free the
 * two buffers or unmap the file.
 */
#include "asr_lib/decoder/wfst/dict.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

#include "asr_lib/decoder/wfst/file_map.h"

namespace {

const char kUnsupported[] = "unsupport format! dict only support txt&bin";
// The last header field read here is the string-area offset at byte 16, so 20 bytes cover every
// field.
const uint64_t kBinHeadSize = 20;

// 0 when the text after path's first '.' equals ext, -1 without a '.', 1 otherwise.
int32_t check_suffix(const char *path, const char *ext)
{
    // Only the first '.' counts: "phones.txt" yields "txt" and matches, while "a.b.txt" yields
    // "b.txt" and does not.
    const char *dot = strchr(path, '.');
    if (!dot)
        return -1;
    return strcmp(dot + 1, ext) == 0 ? 0 : 1;
}

inline uint32_t rd32(const uint8_t *p)
{
    // Little-endian read assembled byte by byte, so it depends neither on host byte order nor on
    // alignment.
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

// dict_get hands out word_buf + offset and the caller reads up to a NUL, so every entry must
// start inside the string area and find a NUL before the end of the mapping.
int32_t check_bin(const char *path, const uint8_t *m, uint64_t len)
{
    if (len < kBinHeadSize) {
        printf("dict %s too short: %llu bytes\n", path, (unsigned long long)len);
        return -1;
    }
    // Held in 64 bits: word_cnt is below 2^32, so idx_oft + 4 * word_cnt cannot wrap before it is
    // compared with len.
    uint64_t word_cnt = rd32(m + 4), idx_oft = rd32(m + 12), word_oft = rd32(m + 16);
    // idx_oft being a multiple of 4 keeps idx_tbl aligned for uint32_t reads, since the mapping
    // starts on a page boundary.
    if (idx_oft % 4 != 0 || idx_oft + 4 * word_cnt > len) {
        printf("dict %s: offset table (%llu entries at %llu) outside the file or misaligned\n",
               path, (unsigned long long)word_cnt, (unsigned long long)idx_oft);
        return -1;
    }
    if (word_oft > len) {
        printf("dict %s: string area at %llu outside the file\n", path,
               (unsigned long long)word_oft);
        return -1;
    }
    if (word_cnt == 0)
        return 0;
    // One scan from the end finds the last NUL in the string area. An entry that starts at or
    // before it meets a NUL no later than there, and last_nul == len means the area has none.
    uint64_t last_nul = len;
    for (uint64_t i = len; i > word_oft; i--) {
        if (m[i - 1] == 0) {
            last_nul = i - 1;
            break;
        }
    }
    for (uint64_t i = 0; i < word_cnt; i++) {
        // The offset is unsigned and added to word_oft, so no entry can start before the string
        // area.
        uint64_t start = word_oft + rd32(m + idx_oft + 4 * i);
        if (last_nul == len || start > last_nul) {
            printf("dict %s: entry %llu at %llu has no NUL-ended text inside the file\n", path,
                   (unsigned long long)i, (unsigned long long)start);
            return -1;
        }
    }
    return 0;
}

} // namespace

int32_t dict_opentxt(const char *path, dict_t *d)
{
    uint8_t *raw = NULL;
    uint64_t len = 0;
    if (wfst_read_file(path, "dict buf", &raw, &len) != 0)
        return -1;
    char *buf = (char *)raw;
    long size = (long)len;
    uint32_t cnt = 0;
    // Entries are counted by newlines, so a last line without one is no entry: "a\nb" gives one
    // entry.
    for (long i = 0; i < size; i++)
        cnt += buf[i] == '\n';
    // The four extra bytes keep a file without newlines from asking malloc for zero bytes.
    uint32_t *idx = (uint32_t *)malloc(4 * (size_t)cnt + 4);
    if (!idx) {
        printf("alloc idx buf %u bytes failed\n", 4 * cnt);
        free(buf);
        return -1;
    }
    // Entry k starts after the k-th newline; the newline that ends the file starts nothing.
    // A stray NUL in the text merely ends its entry early.
    uint32_t k = 0;
    if (cnt > 0)
        idx[k++] = 0;
    for (long i = 0; i < size; i++) {
        if (buf[i] == '\n') {
            buf[i] = '\0';
            if (k < cnt)
                idx[k++] = (uint32_t)(i + 1);
        }
    }
    d->type = 0;
    d->word_cnt = cnt;
    d->idx_tbl = idx;
    d->word_buf = buf;
    return 0;
}

int32_t dict_openbin(const char *path, dict_t *d)
{
    uint8_t *p = NULL;
    uint64_t map_len = 0;
    if (wfst_map_file(path, &p, &map_len, false) != 0)
        return -1;
    size_t len = (size_t)map_len;
    const uint8_t *m = (const uint8_t *)p;
    if (len < 4 || m[0] != 'D' || m[1] != 'I' || m[2] != 'C' || m[3] != 'T') {
        printf("dict %s magic not DICT\n", path);
        munmap(p, len);
        return -1;
    }
    if (check_bin(path, m, len) != 0) {
        munmap(p, len);
        return -1;
    }
    uint32_t word_cnt = rd32(m + 4), idx_oft = rd32(m + 12), word_oft = rd32(m + 16);
    d->type = 1;
    d->word_cnt = word_cnt;
    d->idx_tbl = (uint32_t *)(m + idx_oft);
    d->word_buf = (char *)(m + word_oft);
    d->map_len = len;
    d->map_addr = p;
    printf("get word_cnt = %d, idx_oft=%d, word_oft=%d\n", (int)word_cnt, (int)idx_oft,
           (int)word_oft);
    return 0;
}

int32_t dict_open(const char *path, dict_t *d)
{
    if (check_suffix(path, "txt") == 0)
        return dict_opentxt(path, d);
    if (check_suffix(path, "bin") == 0)
        return dict_openbin(path, d);
    puts(kUnsupported);
    return -1;
}

void dict_closetxt(dict_t *d)
{
    free(d->idx_tbl);
    free(d->word_buf);
}

int32_t dict_closebin(dict_t *d) { return munmap(d->map_addr, d->map_len); }

void dict_close(dict_t *d)
{
    if (d->type == 0)
        dict_closetxt(d);
    else if (d->type == 1)
        (void)dict_closebin(d);
    else
        puts(kUnsupported);
}

const char *dict_get(const dict_t *d, int32_t i) { return d->word_buf + d->idx_tbl[i]; }

void dict_dump(const dict_t *d)
{
    for (uint32_t i = 0; i < d->word_cnt; i++)
        printf("%-8d: %s\n", (int)i, dict_get(d, (int32_t)i));
    printf("\n");
}
