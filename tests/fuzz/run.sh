#!/usr/bin/env bash
# Builds the fuzz targets with clang (tree build-fuzz/), replays the saved regression inputs,
# then fuzzes each target for a bounded time from seeds made with the release tree's tools.
# Usage: tests/fuzz/run.sh [SECONDS_PER_TARGET [TARGET...]]
#   SECONDS_PER_TARGET  default 20; 0 replays the regression inputs only
#   TARGET              nn_model_fuzz sfst_fuzz dict_fuzz audio_source_fuzz kws_fuzz (default all)
# Environment: TOVIK_BUILD (tools tree, default build), TOVIK_FUZZ_JOBS (targets run at once,
# default the core count, at most 3). Exits non-zero on the first crash, leak or timeout, whose
# input is left in build-fuzz/artifacts/TARGET/.
set -euo pipefail
cd "$(dirname "$0")/../.."
SECONDS_PER_TARGET=${1:-20}
shift || true
TARGETS=("$@")
if [ ${#TARGETS[@]} -eq 0 ]; then
  TARGETS=(nn_model_fuzz sfst_fuzz dict_fuzz audio_source_fuzz kws_fuzz)
fi
JOBS=${TOVIK_FUZZ_JOBS:-$(nproc)}
[ "$JOBS" -le 3 ] || JOBS=3
TOOLS=${TOVIK_BUILD:-build}
OUT=build-fuzz
BIN=$OUT/tests/fuzz

CC=clang CXX=clang++ cmake -S . -B "$OUT" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTOVIK_FUZZ=ON -DTOVIK_BUILD_TESTS=OFF -DTOVIK_BUILD_BENCH=OFF >/dev/null
cmake --build "$OUT" --target "${TARGETS[@]}" -j "$(nproc)"

# Every crash is fatal at once; a leak is a finding too. One input may use 2 GB and 25 s.
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:allocator_may_return_null=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
FLAGS=(-rss_limit_mb=2048 -malloc_limit_mb=1024 -timeout=25 -max_len=65536 -print_final_stats=1)

for t in "${TARGETS[@]}"; do
  if [ -d "tests/fuzz/regress/$t" ] && [ -n "$(ls -A "tests/fuzz/regress/$t")" ]; then
    "$BIN/$t" "${FLAGS[@]}" -runs=0 "tests/fuzz/regress/$t" 2>"$OUT/$t.replay.log" ||
      { tail -40 "$OUT/$t.replay.log"; echo "fuzz: $t fails on a regression input"; exit 1; }
  fi
done
[ "$SECONDS_PER_TARGET" -gt 0 ] || { echo "fuzz: regression inputs replayed"; exit 0; }

python3 tests/fuzz/make_seeds.py "$TOOLS" "$OUT/seeds"
fuzz_one() {
  local t=$1 secs=$2 out=$3
  rm -rf "$out/corpus/$t" && mkdir -p "$out/corpus/$t" "$out/artifacts/$t"
  local dirs=("$out/corpus/$t" "$out/seeds/$t")
  [ -d "tests/fuzz/regress/$t" ] && dirs+=("tests/fuzz/regress/$t")
  if "$out/tests/fuzz/$t" -rss_limit_mb=2048 -malloc_limit_mb=1024 -timeout=25 -max_len=65536 \
      -print_final_stats=1 -max_total_time="$secs" -artifact_prefix="$out/artifacts/$t/" \
      "${dirs[@]}" >"$out/$t.log" 2>&1; then
    local runs cov
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$out/$t.log")
    cov=$(grep -o 'cov: [0-9]*' "$out/$t.log" | tail -1)
    echo "fuzz: $t ${secs}s, $runs runs, $cov, no finding"
  else
    tail -60 "$out/$t.log"
    echo "fuzz: $t FAILED, input in $out/artifacts/$t/"
    return 1
  fi
}
export -f fuzz_one
export ASAN_OPTIONS UBSAN_OPTIONS
printf '%s\n' "${TARGETS[@]}" |
  xargs -P "$JOBS" -I{} bash -c 'fuzz_one "$@"' _ {} "$SECONDS_PER_TARGET" "$OUT"
