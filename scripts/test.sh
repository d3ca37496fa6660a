#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the whole suite on the
# normal build, then the display-free unit tests again under AddressSanitizer
# and UBSan, with the smoke start-up of the real program. Tests that need a
# window start their own virtual display.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup-debian.sh"
jobs=$(nproc 2>/dev/null || echo 2)

bash "$root/scripts/build.sh" "$root/build"
(cd "$root/build" && ctest --output-on-failure -j "$jobs")

bash "$root/scripts/build.sh" "$root/build-asan" -DKESTRUNE_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
(cd "$root/build-asan" && ASAN_OPTIONS=detect_leaks=0 ctest --output-on-failure -j "$jobs" -L "unit|smoke")
