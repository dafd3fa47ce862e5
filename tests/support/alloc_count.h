// Counts calls into the malloc family while g_counting is set, by replacing the family in the
// program that includes this header (include it from exactly one source file of a program).
// Under AddressSanitizer the sanitizer owns these functions, so nothing is replaced and
// TOVIK_COUNT_ALLOCS is 0.
#ifndef TOVIK_TEST_ALLOC_COUNT_H
#define TOVIK_TEST_ALLOC_COUNT_H

#include <stddef.h>

#include <atomic>

#if defined(__SANITIZE_ADDRESS__)
#define TOVIK_COUNT_ALLOCS 0
#else
#define TOVIK_COUNT_ALLOCS 1
#endif

namespace tovik_test {
inline std::atomic<long> g_allocs{0};
inline bool g_counting = false;
} // namespace tovik_test

#if TOVIK_COUNT_ALLOCS
extern "C" {
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void *__libc_memalign(size_t, size_t);

void *malloc(size_t n)
{
    if (tovik_test::g_counting)
        tovik_test::g_allocs++;
    return __libc_malloc(n);
}
void *calloc(size_t n, size_t s)
{
    if (tovik_test::g_counting)
        tovik_test::g_allocs++;
    return __libc_calloc(n, s);
}
void *realloc(void *p, size_t n)
{
    if (tovik_test::g_counting)
        tovik_test::g_allocs++;
    return __libc_realloc(p, n);
}
void *aligned_alloc(size_t a, size_t n)
{
    if (tovik_test::g_counting)
        tovik_test::g_allocs++;
    return __libc_memalign(a, n);
}
void *memalign(size_t a, size_t n)
{
    if (tovik_test::g_counting)
        tovik_test::g_allocs++;
    return __libc_memalign(a, n);
}
int posix_memalign(void **p, size_t a, size_t n)
{
    if (tovik_test::g_counting)
        tovik_test::g_allocs++;
    *p = __libc_memalign(a, n);
    return *p ? 0 : 12;
}
}
#endif

#endif
