#!/usr/bin/env bash
# Installs what the engine needs from Debian, builds it, and runs the main job.
# Usage: ./setup.sh            (as root, or with sudo available)
set -euo pipefail
cd "$(dirname "$0")"

PACKAGES=(
  build-essential cmake pkg-config ninja-build
  libgtest-dev libgmock-dev libbenchmark-dev
  libeigen3-dev libsndfile1-dev libfftw3-dev libwebrtc-audio-processing-dev libasound2-dev
  libfst-dev libfst-tools espeak-ng sox
  clang libclang-rt-14-dev
  pybind11-dev python3-dev python3-pytest python3-numpy
)

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}"
fi

JOBS=$(nproc)
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build build -j "$JOBS"

# The main job: the recogniser driven from Python over tone-made demo material
# (examples/demo.py). Line-buffered, so the engine's lines and the program's keep their order.
stdbuf -oL /usr/bin/python3 -u examples/demo.py build
