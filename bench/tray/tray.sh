#!/usr/bin/env bash
# The CPU that a burst of screen-lock toggles (100,000 by default) costs the
# program while its main window is hidden to the tray, with the tray icon
# shown and with it not shown, and the ratio not shown / shown. Builds the
# bench in release mode with the tests' harness it runs on, then runs it under
# a virtual display of its own, on a private bus of its own.
#
#   bash bench/tray/tray.sh [--toggles N] [-n RUNS] [--build-dir DIR] [--no-build]
#
# N (even) toggles a burst; RUNS (default 1) runs of both phases, with the
# medians printed after. DIR defaults to build-tray beside the sources. The
# exit status is 0 when every phase was measured; the ratio is a figure, not
# a failure. The run has a time limit that grows with RUNS.
set -euo pipefail

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
source "$repo/bench/build_step.sh"
build="$repo/build-tray"
args=()
runs=1
do_build=1
while [ "$#" -gt 0 ]; do
  case "$1" in
    --toggles) args+=("$1" "${2:-}"); shift; [ "$#" -gt 0 ] && shift ;;
    -n) runs="${2:-}"; args+=(-n "$runs"); shift; [ "$#" -gt 0 ] && shift ;;
    --build-dir) build="${2:-}"; shift; [ "$#" -gt 0 ] && shift ;;
    --no-build) do_build=0; shift ;;
    -h|--help) sed -n '2,13p' "$0"; exit 0 ;;
    *) echo "tray.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done
case "$runs" in
  ''|*[!0-9]*|0) echo "tray.sh: -n needs a positive number" >&2; exit 2 ;;
esac
[ -n "$build" ] || { echo "tray.sh: --build-dir needs a directory" >&2; exit 2; }

if [ "$do_build" = 1 ]; then
  bench_build tray-build.log "the tray bench (release, with the tests' harness)" \
    -DCMAKE_BUILD_TYPE=Release -DKESTRUNE_BUILD_BENCH=ON -DKESTRUNE_BUILD_TESTS=ON \
    -- kestrune-bench-tray
fi
exe="$build/bench/tray/kestrune-bench-tray"
[ -x "$exe" ] || { echo "tray.sh: $exe is missing (build it, or drop --no-build)" >&2; exit 1; }

# No session bus of the desktop's: the bench starts a private one and names
# it to the program itself (the display wrapper sets the same).
export DBUS_SESSION_BUS_ADDRESS=disabled:
export NO_AT_BRIDGE=1
# Each phase is bounded at 300 s and the grace period after it.
limit=$(( 120 + runs * 2 * 330 ))
echo "Tray lock bench ($(nproc) cores, load $(cut -d' ' -f1 /proc/loadavg))"
status=0
timeout --kill-after=10 "$limit" "$repo/tests/with-display.sh" -- "$exe" "${args[@]}" || status=$?
if [ "$status" = 124 ] || [ "$status" = 137 ]; then
  echo "tray.sh: the bench did not end within $limit s" >&2
elif [ "$status" != 0 ]; then
  echo "tray.sh: the bench ended with status $status" >&2
fi
exit "$status"
