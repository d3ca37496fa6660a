#!/usr/bin/env bash
# The sanitizer runs:
#   scripts/test-sanitizers.sh [asan-build-dir] [tsan-build-dir]   both runs
#   scripts/test-sanitizers.sh --asan-only [asan-build-dir]
#   scripts/test-sanitizers.sh --tsan-only [tsan-build-dir]
#
# 1. AddressSanitizer, UBSan and LeakSanitizer over the display-free unit
#    tests, the smoke start-up of the real program and the window tests (each
#    window test starts its own virtual display).
# 2. ThreadSanitizer over the tests of the threaded parts that need no display
#    (label "threads" in a build with KESTRUNE_TSAN).
#
# Each build makes only the programs its run needs, in Debug without further
# options. The suppressions in tests/sanitizers/ cover reports inside the
# system's libraries only; each says why.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
run_asan=1
run_tsan=1
case "${1:-}" in
  --asan-only) run_tsan=0; shift ;;
  --tsan-only) run_asan=0; shift ;;
esac
if [ "$run_asan" = 1 ]; then
  asan_build=${1:-$root/build-asan}
  tsan_build=${2:-$root/build-tsan}
else
  tsan_build=${1:-$root/build-tsan}
fi
jobs=$(nproc 2>/dev/null || echo 2)
supp=$root/tests/sanitizers
labels="unit|smoke|window"

# ASan's options reach only the programs built with it (ours): WebKit's helper
# processes, Xvfb, openbox and the bus daemons are not, and ignore them.
# - detect_leaks: on, with suppressions for the system libraries' allocations
#   that live for the whole process (see lsan.supp).
# - no recovery: a report prints its stack and ends the program with a failure
#   code, which the test sees. UBSan needs no suppressions: the system's
#   libraries are not built with it.
asan_env=(
  "ASAN_OPTIONS=detect_leaks=1:strict_init_order=1:check_initialization_order=1:detect_stack_use_after_return=0"
  "LSAN_OPTIONS=suppressions=$supp/lsan.supp:print_suppressions=0"
  "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1"
)

if [ "$run_asan" = 1 ]; then
  # The test programs that the tests carrying one of the labels run, which
  # bring the programs they start with them: a test made by kestrune_add_test
  # has its program's name; a further entry of a program (kestrune_add_test_run)
  # names it in its command, inside the build tree. A test that runs no program
  # of ours (a script over the install tree) runs nothing built with the
  # sanitizers and is left out, and so are the tests that only sleep through
  # real waits of minutes.
  start=$(date +%s)
  cmake -S "$root" -B "$asan_build" -G Ninja -DKESTRUNE_DEVELOPER=ON -DKESTRUNE_BUILD_TESTS=ON \
    -DKESTRUNE_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug >/dev/null
  asan_build=$(cd "$asan_build" && pwd)  # the tests' commands name it in full
  known=$(cmake --build "$asan_build" -- -t targets all | sed -n 's/^\([A-Za-z0-9_.+-]*\): phony$/\1/p')
  targets=()
  skipped=()
  while read -r name program; do
    [ -n "$name" ] || continue
    if grep -qxF "$name" <<<"$known"; then
      targets+=("$name")
    elif [ -n "$program" ] && grep -qxF "$program" <<<"$known"; then
      targets+=("$program")
    else
      skipped+=("$name")
    fi
  done < <(cd "$asan_build" && ctest -N -L "$labels" -LE real_time --show-only=json-v1 | python3 -c '
import json, os, sys
build = sys.argv[1].rstrip("/") + "/"
for test in json.load(sys.stdin)["tests"]:
    inside = [part for part in test.get("command", []) if part.startswith(build)]
    print(test["name"], os.path.basename(inside[0]) if inside else "")
' "$asan_build")
  mapfile -t targets < <(printf '%s\n' "${targets[@]}" | sort -u)
  cmake --build "$asan_build" -j "$jobs" --target "${targets[@]}"
  exclude=()
  if [ ${#skipped[@]} -gt 0 ]; then
    echo "sanitizers: not run under AddressSanitizer (no program of ours): ${skipped[*]}"
    exclude=(-E "^($(IFS='|'; echo "${skipped[*]}"))\$")
  fi
  (cd "$asan_build" && env "${asan_env[@]}" ctest --output-on-failure -j "$jobs" -L "$labels" -LE real_time "${exclude[@]}")
  echo "sanitizers: AddressSanitizer build and run took $(( $(date +%s) - start )) s"
fi

if [ "$run_tsan" = 1 ]; then
  start=$(date +%s)
  cmake -S "$root" -B "$tsan_build" -G Ninja -DKESTRUNE_DEVELOPER=ON -DKESTRUNE_BUILD_TESTS=ON \
    -DKESTRUNE_TSAN=ON -DCMAKE_BUILD_TYPE=Debug >/dev/null
  cmake --build "$tsan_build" -j "$jobs" --target kestrune_thread_tests
  # The test entries carry TSAN_OPTIONS with the suppressions themselves.
  (cd "$tsan_build" && ctest --output-on-failure -j "$jobs" -L threads)
  echo "sanitizers: ThreadSanitizer build and run took $(( $(date +%s) - start )) s"
fi
