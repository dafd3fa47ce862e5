// The public header's probe, compiled as C++.
#include "tests/asr_lib/public_header_probe.c"
