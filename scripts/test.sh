#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test:
# 1. the whole suite on the normal build (window tests start their own
#    virtual display, bus tests their own private bus);
# 2. AddressSanitizer, UBSan and LeakSanitizer over the unit, smoke and
#    window tests;
# 3. the fuzz targets, each for a fixed number of executions.
# The ThreadSanitizer run and the longer fuzzing are in scripts/fuzz.sh.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup-debian.sh"
jobs=$(nproc 2>/dev/null || echo 2)

step() {
  local name=$1 start
  shift
  start=$(date +%s)
  echo "== test.sh: $name"
  "$@"
  echo "== test.sh: $name passed in $(( $(date +%s) - start )) s"
}

suite() {
  bash "$root/scripts/build.sh" "$root/build"
  (cd "$root/build" && ctest --output-on-failure -j "$jobs")
}

step "build and whole suite" suite
step "sanitizers" bash "$root/scripts/test-sanitizers.sh" --asan-only "$root/build-asan"
step "fuzz targets" bash "$root/scripts/test-fuzz.sh" "$root/build-fuzz"
