#!/usr/bin/env bash
# Installs the release tree into a temporary prefix and builds the README's C program against
# the installed files only, once with the README's pkg-config line and once with its CMake
# project, then runs each build on a WAV file whose tones the digit decoder reads as "_123_".
# Nothing of the engine is rebuilt: the install copies what the tree built.
# Usage: install_test.sh BUILD_DIR README MAKE_TONE_MODEL MAKE_TONE_WAV
set -euo pipefail
build=$1 readme=$2 make_model=$3 make_wav=$4

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null

# The code blocks of one language in the README's section on C.
block() {
  awk -v lang="$1" '/^## / {in_c = ($0 == "## Using the engine from C")}
    in_c && $0 == "```" lang {on = 1; next} on && /^```/ {on = 0} on' "$readme"
}

"$make_model" "$work/tone_am" yi1:500 er4:1200 san1:2600 >/dev/null
"$make_wav" "$work/yi_er_san.wav" 0:500 500:400 0:300 1200:400 0:300 2600:400 0:1200 >/dev/null

passed=0 failed=0
check_run() { # NAME PROGRAM
  local out
  if ! out=$("$2" "$work/tone_am" "$work/yi_er_san.wav"); then
    echo "FAIL: $1: the program failed"; failed=$((failed + 1)); return
  fi
  if [ "$(grep '^digits: ' <<<"$out" | tail -n 1)" != "digits: _123_" ]; then
    echo "FAIL: $1: the digits do not read _123_:"; echo "$out"; failed=$((failed + 1)); return
  fi
  echo "ok: $1"; passed=$((passed + 1))
}

# pkg-config: the README's build line, run as written.
mkdir "$work/pc"
block c >"$work/pc/digits.c"
line=$(block sh | grep -m1 'pkg-config --')
[ -n "$line" ] || { echo "FAIL: no pkg-config build line in the README"; exit 1; }
pcdir=$(dirname "$(find "$prefix" -name tovik-asr.pc)")
(cd "$work/pc" && PKG_CONFIG_PATH="$pcdir" bash -ec "$line")
check_run pkg-config "$work/pc/digits"

# CMake: the README's project, found through the prefix alone.
mkdir "$work/cm"
block c >"$work/cm/digits.c"
block cmake >"$work/cm/CMakeLists.txt"
cmake -S "$work/cm" -B "$work/cm/build" -DCMAKE_PREFIX_PATH="$prefix" >"$work/cm.log" 2>&1 &&
  cmake --build "$work/cm/build" >>"$work/cm.log" 2>&1 || { cat "$work/cm.log"; exit 1; }
check_run cmake "$work/cm/build/digits"

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
