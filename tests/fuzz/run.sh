#!/usr/bin/env bash
# Builds the fuzz targets with clang (tree build-fuzz/), replays the saved regression inputs,
# then fuzzes each target for a bounded time from seeds made with the release tree's tools.
# Usage: tests/fuzz/run.sh [SECONDS_PER_TARGET [TARGET...]]
#   SECONDS_PER_TARGET  default 20; 0 replays the regression inputs only
#   TARGET              nn_model_fuzz sfst_fuzz dict_fuzz audio_source_fuzz kws_fuzz (default all)
# Environment: TOVIK_BUILD (tools tree, default build), TOVIK_FUZZ_JOBS (targets run at once,
# default the core count, at most 3). Fails on a crash, leak, timeout or allocation over
# 256 MB; the input is left in build-fuzz/artifacts/TARGET/.
set -euo pipefail
cd "$(dirname "$0")/../.."

OUT=build-fuzz
# One input may take 2 GB and 25 seconds; a single allocation over 256 MB is a finding (the
# network runner's buffers stay far below it).
LIMITS=(-rss_limit_mb=2048 -malloc_limit_mb=256 -timeout=25 -max_len=65536)
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:allocator_may_return_null=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

# Fuzzes target $1 for $2 seconds from a fresh corpus beside its seeds and regression inputs.
fuzz_one() {
  local t=$1 secs=$2
  local dirs=("$OUT/corpus/$t" "$OUT/seeds/$t")
  rm -rf "$OUT/corpus/$t" && mkdir -p "$OUT/corpus/$t" "$OUT/artifacts/$t"
  [ -d "tests/fuzz/regress/$t" ] && dirs+=("tests/fuzz/regress/$t")
  if "$OUT/tests/fuzz/$t" "${LIMITS[@]}" -print_final_stats=1 -max_total_time="$secs" \
      -artifact_prefix="$OUT/artifacts/$t/" "${dirs[@]}" >"$OUT/$t.log" 2>&1; then
    local runs cov
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$OUT/$t.log")
    cov=$(grep -o 'cov: [0-9]*' "$OUT/$t.log" | tail -1)
    echo "fuzz: $t ${secs}s, $runs runs, $cov, no finding"
  else
    tail -60 "$OUT/$t.log"
    echo "fuzz: $t FAILED, input in $OUT/artifacts/$t/"
  fi
}

# Everything in one function, read whole before it runs, so that the script can be edited
# while it fuzzes.
main() {
  local secs=${1:-20}
  shift || true
  local targets=("$@")
  [ ${#targets[@]} -gt 0 ] ||
    targets=(nn_model_fuzz sfst_fuzz dict_fuzz audio_source_fuzz kws_fuzz)
  local jobs=${TOVIK_FUZZ_JOBS:-$(nproc)}
  [ "$jobs" -le 3 ] || jobs=3

  # Optimised with line tables for the stack traces, and with the engine's assertions on.
  local flags="-O2 -gline-tables-only"
  CC=clang CXX=clang++ cmake -S . -B "$OUT" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_FLAGS_RELWITHDEBINFO="$flags" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$flags" \
    -DTOVIK_FUZZ=ON -DTOVIK_BUILD_TESTS=OFF -DTOVIK_BUILD_BENCH=OFF >/dev/null
  cmake --build "$OUT" --target "${targets[@]}" -j "$(nproc)"

  local t
  for t in "${targets[@]}"; do
    # (A failing replay leaves its input beside the others' artifacts, not in the checkout.)
    mkdir -p "$OUT/artifacts/$t"
    if [ -n "$(ls -A "tests/fuzz/regress/$t" 2>/dev/null)" ] &&
      ! "$OUT/tests/fuzz/$t" "${LIMITS[@]}" -runs=0 -artifact_prefix="$OUT/artifacts/$t/" \
        "tests/fuzz/regress/$t" \
        >"$OUT/$t.replay.log" 2>&1; then
      tail -40 "$OUT/$t.replay.log"
      echo "fuzz: $t fails on a regression input"
      return 1
    fi
  done
  if [ "$secs" -eq 0 ]; then
    echo "fuzz: regression inputs replayed"
    return 0
  fi

  python3 tests/fuzz/make_seeds.py "${TOVIK_BUILD:-build}" "$OUT/seeds"
  export -f fuzz_one
  export OUT
  export LIMITS_STR="${LIMITS[*]}"
  printf '%s\n' "${targets[@]}" |
    xargs -P "$jobs" -I{} bash -c 'LIMITS=($LIMITS_STR); fuzz_one "$@"' _ {} "$secs" |
    tee "$OUT/summary.log"
  local passed
  passed=$(grep -c 'no finding$' "$OUT/summary.log" || true)
  echo "fuzz: $passed passed, $((${#targets[@]} - passed)) failed"
  [ "$passed" -eq ${#targets[@]} ]
}

main "$@"
