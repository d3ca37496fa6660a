#!/usr/bin/env bash
# Builds the fuzz targets and runs each of them for a while, two at a time,
# growing a corpus per target in the build tree (the committed seeds are only
# read). Prints, per target, the executions, the coverage (edges) at the start
# (the seeds and what earlier runs kept) and at the end, and the corpus size; a
# crash's, leak's or time-out's input is kept under <build>/fuzz/artifacts/.
#
# Then, unless TSAN=0, the ThreadSanitizer build and run of the threaded tests
# (scripts/test-sanitizers.sh --tsan-only), which is too long for the CI pass.
#
# Usage: scripts/fuzz.sh [seconds per target (default 300)] [target...]
# Environment: BUILD (default build-fuzz), JOBS (targets at once, default 2),
# TSAN (default 1), TSAN_BUILD (default build-tsan).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-300}
shift || true
build=${BUILD:-"$root/build-fuzz"}
jobs=${JOBS:-2}

all=$(sed -n 's/^kestrune_add_fuzz_target(NAME \([a-z_]*\) .*/\1/p' "$root/fuzz/CMakeLists.txt")
targets=${*:-$all}

CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DKESTRUNE_FUZZ=ON \
  -DKESTRUNE_BUILD_TESTS=OFF -DCMAKE_BUILD_TYPE=Debug >/dev/null
# shellcheck disable=SC2046
cmake --build "$build" -j 2 --target $(printf 'fuzz_%s ' $targets)

out="$build/fuzz/long-runs"
mkdir -p "$out" "$build/fuzz/artifacts"
run_one() {
  local name=$1
  local seeds status=0
  seeds=$(find "$root/fuzz" -type d -path "*/corpus/$name" | head -n 1)
  mkdir -p "$out/corpus/$name"
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "$build/fuzz/fuzz_$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -max_len=4096 -print_final_stats=1 -artifact_prefix="$build/fuzz/artifacts/$name-" \
    "$out/corpus/$name" "$seeds" >"$out/$name.log" 2>&1 || status=$?
  # The status goes through a file: a finished job may be gone from the job
  # table by the time it is waited for.
  echo "$status" >"$out/$name.status"
}

for name in $targets; do
  rm -f "$out/$name.status"
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do sleep 1; done
  run_one "$name" &
done
wait

status=0
printf '%-18s %12s %10s %10s %8s  %s\n' target executions cov-start cov-end corpus result
for name in $targets; do
  result=ok
  if [ "$(cat "$out/$name.status" 2>/dev/null)" != 0 ]; then
    result="FAILED (see $out/$name.log)"
    status=1
  fi
  log="$out/$name.log"
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  start=$(grep -m1 'INITED' "$log" | sed -n 's/.*cov: \([0-9]*\).*/\1/p')
  end=$(grep -E '(DONE|NEW|REDUCE|pulse|INITED) ' "$log" | tail -n 1 | sed -n 's/.*cov: \([0-9]*\).*/\1/p')
  corpus=$(find "$out/corpus/$name" -type f | wc -l)
  printf '%-18s %12s %10s %10s %8s  %s\n' "$name" "${runs:-?}" "${start:-?}" "${end:-?}" "$corpus" "$result"
done

if [ "${TSAN:-1}" != 0 ]; then
  bash "$root/scripts/test-sanitizers.sh" --tsan-only "${TSAN_BUILD:-$root/build-tsan}" || status=1
fi
exit $status
