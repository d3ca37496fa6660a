#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test:
# 1. the whole suite on the normal build (window tests start their own
#    virtual display, bus tests their own private bus);
# 2. AddressSanitizer, UBSan and LeakSanitizer over the unit, smoke and
#    window tests;
# 3. the fuzz targets, each for a fixed number of executions;
# the one test that sleeps through a real wait of minutes runs beside 2 and 3.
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
  (cd "$root/build" && ctest --output-on-failure -j "$jobs" -LE real_time)
}

# Tests that sleep through a real wait of minutes (the recovery budget's 300 s
# window) need no processor: they run beside the sanitizer and fuzz steps
# instead of holding one of the suite's places for five minutes. setsid gives
# them a process group of their own, ended with this script if a step fails.
real_time_log="$root/build/Testing/real-time-tests.log"
real_time_pid=""
end_real_time() {
  if [ -n "$real_time_pid" ]; then kill -- "-$real_time_pid" 2>/dev/null || true; fi
}
trap end_real_time EXIT

step "build and whole suite" suite
mkdir -p "$(dirname "$real_time_log")"
(cd "$root/build" && exec setsid ctest --output-on-failure -L real_time) >"$real_time_log" 2>&1 &
real_time_pid=$!
real_time_start=$(date +%s)
echo "== test.sh: the tests of real waits of minutes run beside the next steps"
step "sanitizers" bash "$root/scripts/test-sanitizers.sh" --asan-only "$root/build-asan"
step "fuzz targets" bash "$root/scripts/test-fuzz.sh" "$root/build-fuzz"
real_time_status=0
wait "$real_time_pid" || real_time_status=$?
real_time_pid=""
cat "$real_time_log"
if [ "$real_time_status" -ne 0 ]; then
  echo "== test.sh: the tests of real waits failed"
  exit 1
fi
echo "== test.sh: the tests of real waits passed in $(( $(date +%s) - real_time_start )) s"
