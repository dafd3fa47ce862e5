// Strict reading of command-line numbers for the tools: a value is taken only when the whole
// argument is that number, so a typo is an error instead of a silent 0.
#ifndef TOVIK_TOOLS_CLI_ARGS_H
#define TOVIK_TOOLS_CLI_ARGS_H

#include <ctype.h>
#include <errno.h>
#include <math.h>
#include <stdint.h>
#include <stdlib.h>

namespace cli_args {

// A whole number in int32 range, in `base` (0: decimal, 0x hex or 0 octal, as C writes them).
inline bool parse_int32(const char *text, int32_t &out, int base = 10)
{
    if (text == nullptr || *text == '\0' || isspace((unsigned char)*text))
        return false;
    char *end = nullptr;
    errno = 0;
    long long v = strtoll(text, &end, base);
    if (errno != 0 || *end != '\0' || v < INT32_MIN || v > INT32_MAX)
        return false;
    out = (int32_t)v;
    return true;
}

// A finite real number.
inline bool parse_real(const char *text, double &out)
{
    if (text == nullptr || *text == '\0' || isspace((unsigned char)*text))
        return false;
    char *end = nullptr;
    errno = 0;
    double v = strtod(text, &end);
    if (errno != 0 || *end != '\0' || !isfinite(v))
        return false;
    out = v;
    return true;
}

} // namespace cli_args

#endif
