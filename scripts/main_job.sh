#!/usr/bin/env bash
# The main job: makes a tone-driven test acoustic model and a WAV file of three tones, then
# runs the engine over them with the digit decoder; the tones stand for "yi1 er4 san1", so the
# last line reads "digits: _123_".
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${BUILD:-build}
WORK="$BUILD/main_job"
mkdir -p "$WORK"

"$BUILD/make_tone_model" "$WORK/tone_am" yi1:500 er4:1200 san1:2600
"$BUILD/make_tone_wav" "$WORK/yi_er_san.wav" 0:500 500:400 0:300 1200:400 0:300 2600:400 0:1200
"$BUILD/tovik_run" "$WORK/tone_am" "$WORK/yi_er_san.wav" | grep -E '^(dig|blocks|digits):'
