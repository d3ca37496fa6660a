#!/usr/bin/env bash
# Builds the fuzz targets (clang, libFuzzer, AddressSanitizer, UBSan) in their
# own small build and runs each for a fixed number of executions over its seed
# corpus (ctest label "fuzz"). A crash, leak, sanitizer report or time-out fails.
#
# Usage: scripts/test-fuzz.sh [build directory]   (default: build-fuzz)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-"$root/build-fuzz"}
jobs=$(nproc 2>/dev/null || echo 2)

CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DKESTRUNE_FUZZ=ON \
  -DKESTRUNE_BUILD_TESTS=OFF -DCMAKE_BUILD_TYPE=Debug >/dev/null
targets=$(sed -n 's/^kestrune_add_fuzz_target(NAME \([a-z_]*\) .*/fuzz_\1/p' "$root/fuzz/CMakeLists.txt")
# shellcheck disable=SC2086
cmake --build "$build" -j "$jobs" --target $targets
ctest --test-dir "$build/fuzz" -L fuzz --output-on-failure -j "$jobs"
