#!/usr/bin/env bash
# A drop of 8 files of 3 MiB each, lying outside the workspace, through the
# program's real drop path (drop event to the page's "desktop:drop-files"),
# against the same bytes posted to the same stand-in by libcurl alone. Builds
# the bench in release mode, lays out an installation of it beside the
# stand-in, runs the two alternately, each run in a process and a temporary
# home of its own, and prints the medians, the throughput ratio and the UI
# process's peak memory over its resting peak.
#
#   bash bench/drop/drop.sh [-n RUNS] [--build-dir DIR] [--no-build]
#
# RUNS (default 5) runs of each. DIR defaults to build-bench. Without a
# DISPLAY everything runs under one virtual display (xvfb-run). The exit
# status is 0 when every run was measured; a missed target is a figure in the
# table, not a failure.
set -euo pipefail

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
source "$repo/bench/build_step.sh"
build="$repo/build-bench"
runs=5
do_build=1
while [ "$#" -gt 0 ]; do
  case "$1" in
    -n) runs="${2:-}"; shift; [ "$#" -gt 0 ] && shift ;;
    --build-dir) build="${2:-}"; shift; [ "$#" -gt 0 ] && shift ;;
    --no-build) do_build=0; shift ;;
    -h|--help) sed -n '2,15p' "$0"; exit 0 ;;
    *) echo "drop.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done
case "$runs" in
  ''|*[!0-9]*|0) echo "drop.sh: -n needs a positive number" >&2; exit 2 ;;
esac
[ -n "$build" ] || { echo "drop.sh: --build-dir needs a directory" >&2; exit 2; }
build="$(mkdir -p "$build" && cd "$build" && pwd)"

if [ "$do_build" = 1 ]; then
  bench_build drop-build.log "the drop bench (release)" "${bench_release_options[@]}" \
    -- kestrune-bench-drop
fi
exe="$build/bench/drop/kestrune-bench-drop"
for needed in "$exe" "$build/app/kestrune-web" "$build/app/kestrune-bridge" "$build/app/web/index.html"; do
  [ -e "$needed" ] || { echo "drop.sh: $needed is missing (build it, or drop --no-build)" >&2; exit 1; }
done

export NO_AT_BRIDGE=1
# No session bus, whatever the session has: the tray finds no desktop to show
# it, as on a bare display, and GTK and WebKit do not try to start a bus.
export DBUS_SESSION_BUS_ADDRESS=disabled:
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  # One virtual display for all runs, so that its start-up is in none of them.
  exec xvfb-run -a -s "-screen 0 1920x1080x24 -nolisten tcp" \
    bash "$0" -n "$runs" --build-dir "$build" --no-build
fi

work="$(mktemp -d "${TMPDIR:-/tmp}/kestrune-drop-bench.XXXXXX")"
trap 'rm -rf "$work"' EXIT

# The installation: the bench where the program would be, the stand-in and
# its companion beside it, the web directory as the program's resources.
install="$work/install"
mkdir -p "$install"
cp "$exe" "$build/app/kestrune-web" "$build/app/kestrune-bridge" "$install/"
cp -r "$build/app/web" "$install/web"

# The dropped files: random bytes, outside every run's workspace.
files=()
mkdir -p "$work/outside"
for i in 1 2 3 4 5 6 7 8; do
  head -c $((3 * 1024 * 1024)) /dev/urandom >"$work/outside/drop-$i.bin"
  files+=("$work/outside/drop-$i.bin")
done

# One run: a fresh home, data directory and TMPDIR; one JSON line kept.
run_one() {
  local mode="$1" index="$2" line status=0
  local root="$work/$mode-$index"
  mkdir -p "$root/home" "$root/data" "$root/tmp"
  line="$(HOME="$root/home" XDG_DATA_HOME="$root/data" TMPDIR="$root/tmp" \
          timeout 240 "$install/kestrune-bench-drop" "$mode" "${files[@]}" 2>"$root.err")" || status=$?
  if [ "$status" != 0 ] || [ -z "$line" ] || [[ "$line" == *'"error"'* ]]; then
    echo "drop.sh: $mode run $index failed (exit $status): $line" >&2
    tail -n 20 "$root.err" >&2
    exit 1
  fi
  echo "$line" >>"$work/$mode.jsonl"
  echo "  $line"
  rm -rf "$root"
  # Let the engine's helpers and the service of this run go before the next.
  sleep 1
}

echo "Running each $runs times, alternately ($(nproc) cores, load $(cut -d' ' -f1 /proc/loadavg))"
for index in $(seq 1 "$runs"); do
  run_one baseline "$index"
  run_one program "$index"
done

median_of() {
  grep -o "\"$2\":[-0-9.e+]*" "$work/$1.jsonl" | cut -d: -f2 | sort -g |
    awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
max_of() {
  grep -o "\"$2\":[-0-9.e+]*" "$work/$1.jsonl" | cut -d: -f2 | sort -g | tail -n 1
}

base_ms="$(median_of baseline totalMs)"
prog_ms="$(median_of program totalMs)"
base_rate="$(median_of baseline mibPerS)"
prog_rate="$(median_of program mibPerS)"
echo
echo "8 files of 3 MiB outside the workspace; medians of $runs runs each"
printf "%-34s %10s %10s %12s %9s %5s\n" "" "curl" "program" "program/curl" "target" "met"
awk -v b="$base_ms" -v p="$prog_ms" 'BEGIN {
  printf "%-34s %10.1f %10.1f %12.2f %9s %5s\n", "total time (ms)", b, p, p / b, "-", "-" }'
awk -v b="$base_rate" -v p="$prog_rate" 'BEGIN {
  r = p / b
  printf "%-34s %10.1f %10.1f %12.2f %9s %5s\n", "throughput (MiB/s)", b, p, r, ">= 0.80", (r >= 0.8 ? "yes" : "NO") }'

awk -v d="$(median_of program dropToEmitMs)" -v e="$(median_of program emitToPageMs)" 'BEGIN {
  printf "program: drop event to the outcome sent %.1f ms, sent to the page'"'"'s report %.1f ms\n", d, e }'

echo
echo "Peak memory of the process (VmHWM, MiB): at rest, during the batch, and"
echo "the growth (median and largest of the runs' own); the target is the UI"
echo "process's (the program's) largest growth"
printf "%-34s %10s %10s %10s %10s %9s %5s\n" "" "rest" "batch" "growth" "largest" "target" "met"
for mode in baseline program; do
  rest="$(median_of "$mode" restPeakMiB)"
  batch="$(median_of "$mode" batchPeakMiB)"
  growth="$(median_of "$mode" peakGrowthMiB)"
  worst="$(max_of "$mode" peakGrowthMiB)"
  awk -v name="$mode" -v r="$rest" -v b="$batch" -v g="$growth" -v w="$worst" 'BEGIN {
    target = name == "program" ? "<= 30" : "-"
    met = name == "program" ? (w <= 30 ? "yes" : "NO") : "-"
    printf "%-34s %10.1f %10.1f %10.1f %10.1f %9s %5s\n", name, r, b, g, w, target, met }'
done
if grep -q '"peakReset":false' "$work"/*.jsonl; then
  echo "(the kernel refused to reset the peak: the rest figures are whole-life peaks)"
fi

echo
echo "For information: resident size sampled every millisecond during the batch"
echo "(MiB; one file is 3 MiB, all eight 24 MiB)"
printf "%-34s %10s %10s %10s %10s\n" "" "rest" "max" "rise" "largest"
for mode in baseline program; do
  awk -v name="$mode" -v r="$(median_of "$mode" restRssMiB)" -v m="$(median_of "$mode" batchRssMaxMiB)" \
      -v g="$(median_of "$mode" rssRiseMiB)" -v w="$(max_of "$mode" rssRiseMiB)" 'BEGIN {
    printf "%-34s %10.1f %10.1f %10.1f %10.1f\n", name, r, m, g, w }'
done
