// Whole-file loads shared by the graph and the word-list readers, so both report a missing,
// short or unmappable file the same way.
#ifndef TOVIK_WFST_FILE_MAP_H
#define TOVIK_WFST_FILE_MAP_H

#include <stdint.h>

// Reads the whole file into a malloc'd buffer with one spare byte, so that an empty file still
// gets a buffer of its own (free it with free). buf_name names the buffer in the message of a
// failed allocation. Returns 0, or -1 after printing why.
int32_t wfst_read_file(const char *path, const char *buf_name, uint8_t **buf, uint64_t *len);

// Maps the whole file read-only and shared (release it with munmap). populate faults every
// page in at once. Returns 0, or -1 after printing why.
int32_t wfst_map_file(const char *path, uint8_t **addr, uint64_t *len, bool populate);

#endif
