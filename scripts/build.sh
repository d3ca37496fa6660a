#!/usr/bin/env bash
# Configures and builds Kestrune Desktop: scripts/build.sh [build-dir] [extra cmake args...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
shift || true
jobs=$(nproc 2>/dev/null || echo 2)
cmake -S "$root" -B "$build" -G Ninja -DKESTRUNE_DEVELOPER=ON -DKESTRUNE_BUILD_TESTS=ON "$@"
cmake --build "$build" -j "$jobs"
