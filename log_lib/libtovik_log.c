/* A stand-in for Android's logging call on plain Linux: messages go to standard output. */
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#define TOVIK_LOG_BUF 256

/* A notice whose format opens with this text is not wanted on standard output. Only its
 * first 15 characters are compared, on the format, before anything is formatted. */
static const char kQuietPrefix[] = "This application";

__attribute__((visibility("default"))) int __android_log_print(int prio, const char *tag,
                                                                const char *fmt, ...)
{
    char buf[TOVIK_LOG_BUF];
    va_list ap;
    int n;

    (void)prio;
    (void)tag;
    if (fmt == NULL)
        return 0;
    if (strncmp(fmt, kQuietPrefix, 15) == 0)
        return 0;

    va_start(ap, fmt);
    n = vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (n < 0)
        return n;
    /* The message is a C string: a NUL that a %c or the like put inside ends it, as it would
     * for any reader of the text, and what follows it is neither printed nor counted. */
    n = (int)strnlen(buf, TOVIK_LOG_BUF - 1);
    if (n > 0 && fwrite(buf, 1, (size_t)n, stdout) != (size_t)n)
        return -1;
    return n;
}
