// What the fuzz targets share: quiet standard output (the engine reports every refusal there,
// which would drown the fuzzer's own lines and slow it down) and scratch files for the readers
// that only take a path.
#ifndef TOVIK_TESTS_FUZZ_FUZZ_SUPPORT_H
#define TOVIK_TESTS_FUZZ_FUZZ_SUPPORT_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace tovik_fuzz {

// Sends standard output to /dev/null for the rest of the process (once; later calls do
// nothing). Set TOVIK_FUZZ_VERBOSE=1 to keep it, when a reproducer's messages are wanted.
void quiet_stdout();

// The path of a scratch file named `name` in this process's own directory, holding exactly
// the given bytes. The directory's path has no dot, so `name` alone decides every suffix
// rule; it is removed when the process ends.
std::string scratch_file(const std::string &name, const uint8_t *data, size_t size);

// Cuts the input at its first NUL byte: the text before it and the bytes after it (empty when
// there is no NUL).
struct Cut {
    const uint8_t *head;
    size_t head_size;
    const uint8_t *tail;
    size_t tail_size;
};
Cut cut_at_nul(const uint8_t *data, size_t size);

} // namespace tovik_fuzz

#endif
