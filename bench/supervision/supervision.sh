#!/usr/bin/env bash
# The real program supervising the real stand-in, against the stand-in driven
# alone: connection time, idle CPU and close-to-exit time. Builds the program
# and the bench in release mode, then runs them under one virtual display.
#
#   bash bench/supervision/supervision.sh [-n RUNS] [--idle-seconds S] [--build-dir DIR] [--no-build]
#
# RUNS (default 5) rounds of alternating runs; S (default 10) seconds of idle
# CPU per run. DIR defaults to build-bench. The exit status is 0 when every
# run was measured; a missed target is a figure, not a failure.
set -euo pipefail

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
source "$repo/bench/build_step.sh"
build="$repo/build-bench"
args=()
do_build=1
while [ "$#" -gt 0 ]; do
  case "$1" in
    -n|--idle-seconds) args+=("$1" "${2:-}"); shift; [ "$#" -gt 0 ] && shift ;;
    --build-dir) build="${2:-}"; shift; [ "$#" -gt 0 ] && shift ;;
    --no-build) do_build=0; shift ;;
    -h|--help) sed -n '2,10p' "$0"; exit 0 ;;
    *) echo "supervision.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done

if [ "$do_build" = 1 ]; then
  bench_build supervision-build.log "the program and the supervision bench" \
    "${bench_release_options[@]}" -- kestrune-bench-supervision
fi
exe="$build/bench/supervision/kestrune-bench-supervision"
[ -x "$exe" ] || { echo "supervision.sh: $exe is missing (build it, or drop --no-build)" >&2; exit 1; }

# Everything the runs write stays in one temporary directory.
work="$(mktemp -d "${TMPDIR:-/tmp}/kestrune-supervision-bench.XXXXXX")"
trap 'rm -rf "$work"' EXIT
export TMPDIR="$work"
export NO_AT_BRIDGE=1
# No session bus, whatever the session has: the program's tray would go to
# the desktop's panel, and without a bus GTK and WebKit would try to start one.
export DBUS_SESSION_BUS_ADDRESS=disabled:
if [ -z "${DISPLAY:-}" ]; then
  xvfb-run -a -s "-screen 0 1920x1080x24 -nolisten tcp" "$exe" "${args[@]}"
else
  "$exe" "${args[@]}"
fi
