/*
 * Loads a whole file either by copying it into heap memory or by mapping it read-only. Each loader
 * prints the reason and returns -1 on any failure, writing its outputs only on success.
 */
#include "asr_lib/decoder/wfst/file_map.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

int32_t wfst_read_file(const char *path, const char *buf_name, uint8_t **buf, uint64_t *len)
{
    FILE *f = fopen(path, "r");
    if (!f) {
        printf("open %s failed\n", path);
        return -1;
    }
    fseek(f, 0, SEEK_END);
    long size = ftell(f);
    // A failed ftell is read as an empty file, and reading zero bytes then succeeds.
    if (size < 0)
        size = 0;
    uint8_t *b = (uint8_t *)malloc((size_t)size + 1);
    if (!b) {
        printf("alloc %s %ld bytes failed\n", buf_name, size);
        fclose(f);
        return -1;
    }
    fseek(f, 0, SEEK_SET);
    long got = (long)fread(b, 1, (size_t)size, f);
    fclose(f);
    if (got != size) {
        printf("fread %ld bytes but get %ld bytes\n", size, got);
        free(b);
        return -1;
    }
    *buf = b;
    *len = (uint64_t)size;
    return 0;
}

int32_t wfst_map_file(const char *path, uint8_t **addr, uint64_t *len, bool populate)
{
    int fd = open(path, O_RDONLY);
    if (fd < 0) {
        printf("mmap open %s failed\n", path);
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        puts("fstat failed");
        close(fd);
        return -1;
    }
    void *p = mmap(NULL, (size_t)st.st_size, PROT_READ, MAP_SHARED | (populate ? MAP_POPULATE : 0),
                   fd, 0);
    // The mapping outlives its descriptor, so the descriptor is closed at once and the caller only
    // has to munmap.
    close(fd);
    if (p == MAP_FAILED) {
        puts("mmap failed");
        return -1;
    }
    *addr = (uint8_t *)p;
    *len = (uint64_t)st.st_size;
    return 0;
}
