#!/usr/bin/env bash
# Runs every test: the release tree, then a second tree built with AddressSanitizer and
# UndefinedBehaviorSanitizer, then the fuzz targets (their regression inputs and 20 seconds of
# fuzzing each). TOVIK_SKIP_SANITIZE=1 skips both sanitizer stages locally; TOVIK_FUZZ_SECONDS
# sets the fuzzing time (0 replays the regression inputs only).
set -euo pipefail
cd "$(dirname "$0")"
JOBS=$(nproc)

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j "$JOBS"
ctest --test-dir build -j "$JOBS" --output-on-failure

if [ "${TOVIK_SKIP_SANITIZE:-0}" != 1 ]; then
  cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTOVIK_SANITIZE=ON \
    -DTOVIK_BUILD_BENCH=OFF >/dev/null
  cmake --build build-asan -j "$JOBS"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --test-dir build-asan -j "$JOBS" --output-on-failure
  tests/fuzz/run.sh "${TOVIK_FUZZ_SECONDS:-20}"
fi
