#!/usr/bin/env bash
# Start-up, memory, IPC and events of the desktop-shell layer against a bare
# WebKitGTK program doing the same work. Builds both in release mode, runs them
# alternately, and prints the medians, the ratios layer/bare and the targets.
#
#   bash bench/run.sh [-n RUNS] [--no-build]
#
# RUNS (default 5) runs of each program. Without a DISPLAY everything runs
# under one virtual display (xvfb-run). The exit status is 0 when every run
# reported; a missed target is a figure in the table, not a failure.
set -euo pipefail

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$repo/bench/build_step.sh"
build="$repo/build-bench"
runs=5
do_build=1
while [ "$#" -gt 0 ]; do
  case "$1" in
    -n) runs="${2:-}"; shift; [ "$#" -gt 0 ] && shift ;;
    --no-build) do_build=0; shift ;;
    -h|--help) sed -n '2,10p' "$0"; exit 0 ;;
    *) echo "run.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done
case "$runs" in
  ''|*[!0-9]*|0) echo "run.sh: -n needs a positive number" >&2; exit 2 ;;
esac

if [ "$do_build" = 1 ]; then
  bench_build bench-build.log "the bench programs (release)" "${bench_release_options[@]}" \
    -- kestrune-bench-bare kestrune-bench-layer
fi
bare="$build/bench/kestrune-bench-bare"
layer="$build/bench/kestrune-bench-layer"
for exe in "$bare" "$layer"; do
  [ -x "$exe" ] || { echo "run.sh: $exe is missing (build it, or drop --no-build)" >&2; exit 1; }
done

export NO_AT_BRIDGE=1
# No session bus, as in the tests: the figures must not depend on the
# desktop's bus, nor on GTK and WebKit trying to start one.
export DBUS_SESSION_BUS_ADDRESS=disabled:
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  # One virtual display for all runs, so that its start-up is in none of them.
  exec xvfb-run -a -s "-screen 0 1920x1080x24 -nolisten tcp" bash "$0" -n "$runs" --no-build
fi

work="$(mktemp -d "${TMPDIR:-/tmp}/kestrune-bench.XXXXXX")"
trap 'rm -rf "$work"' EXIT

# One run: a fresh web-view data directory, one JSON line kept in results.
run_one() {
  local name="$1" exe="$2" index="$3" line status=0
  local data="$work/$name-$index"
  line="$(timeout 300 "$exe" "$data/webview" 2>"$work/$name-$index.err")" || status=$?
  if [ "$status" != 0 ] || [ -z "$line" ]; then
    echo "run.sh: $name run $index failed (exit $status):" >&2
    cat "$work/$name-$index.err" >&2
    exit 1
  fi
  echo "$line" >>"$work/$name.jsonl"
  echo "  $line"
  rm -rf "$data"
  # Let the engine's helper processes of this run go before the next starts.
  sleep 1
}

echo "Running each program $runs times, alternately ($(nproc) cores, load $(cut -d' ' -f1 /proc/loadavg))"
for index in $(seq 1 "$runs"); do
  run_one bare "$bare" "$index"
  run_one layer "$layer" "$index"
done

# The median over the runs of one field of a program's JSON lines.
median_of() {
  grep -o "\"$2\":[-0-9.]*" "$work/$1.jsonl" | cut -d: -f2 | sort -g |
    awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# row LABEL FIELD FORMAT TARGET: the two medians, their ratio and the verdict.
row() {
  local label="$1" field="$2" format="$3" target="$4" b l
  b="$(median_of bare "$field")"
  l="$(median_of layer "$field")"
  awk -v label="$label" -v b="$b" -v l="$l" -v fmt="$format" -v target="$target" 'BEGIN {
    ratio = b > 0 ? l / b : 0
    verdict = target == "" ? "-" : (ratio <= target ? "yes" : "NO")
    shown = target == "" ? "-" : sprintf("<= %.2f", target)
    printf "%-30s " fmt " " fmt " %10.2f %9s %5s\n", label, b, l, ratio, shown, verdict
  }'
}

# layer_row LABEL VALUE_FIELD RATIO_FIELD TARGET: a layer-only figure and its ratio.
layer_row() {
  local label="$1" value ratio
  value="$(median_of layer "$2")"
  ratio="$(median_of layer "$3")"
  awk -v label="$label" -v v="$value" -v r="$ratio" -v target="$4" 'BEGIN {
    printf "%-30s %10.0f %10.2f %9s %5s\n", label, v, r, sprintf("<= %.2f", target), (r <= target ? "yes" : "NO")
  }'
}

# The largest value over the runs of one field of a program's JSON lines.
max_of() {
  grep -o "\"$2\":[-0-9.]*" "$work/$1.jsonl" | cut -d: -f2 | sort -g | tail -n 1
}

# memory_row PROGRAM: its peaks after the first round and the last, and the
# growth between them (median and largest over the runs; the target holds
# for the largest).
memory_row() {
  local first last growth worst
  first="$(median_of "$1" memPeakAfter100MiB)"
  last="$(median_of "$1" memPeakAfter10000MiB)"
  growth="$(median_of "$1" memPeakGrowthMiB)"
  worst="$(max_of "$1" memPeakGrowthMiB)"
  awk -v name="$1" -v f="$first" -v l="$last" -v g="$growth" -v w="$worst" 'BEGIN {
    printf "%-30s %10.2f %10.2f %10.2f %10.2f %9s %5s\n", name, f, l, g, w, "<= 2 MiB", (w <= 2 ? "yes" : "NO")
  }'
}

echo
echo "Medians of $runs runs each"
printf "%-30s %10s %10s %10s %9s %5s\n" "" "bare" "layer" "layer/bare" "target" "met"
row "start to first IPC call (ms)" startToFirstCallMs "%10.1f" 1.10
row "peak RSS, UI process (MiB)" peakRssMiB "%10.1f" 1.10
row "IPC round trip median (us)" ipcNativeMedianUs "%10.0f" 1.20
row "IPC round trip p99 (us)" ipcNativeP99Us "%10.0f" ""
row "1,000 window-state events (ms)" eventsMs "%10.1f" 1.10
row "peak RSS, UI + helpers (MiB)" totalPeakRssMiB "%10.1f" 0.90
echo
echo "The layer's desktop commands through the real dispatcher, against its own"
echo "raw round trip (bench_ping) in the same run (medians of the runs' ratios)"
printf "%-30s %10s %10s %9s %5s\n" "" "layer (us)" "/ raw" "target" "met"
layer_row "desktop_bootstrap_state median" bootstrapMedianUs bootstrapMedianRatio 1.15
layer_row "desktop_bootstrap_state p99" bootstrapP99Us bootstrapP99Ratio 1.15
layer_row "desktop_set_shell_metrics median" metricsMedianUs metricsMedianRatio 1.15
layer_row "desktop_set_shell_metrics p99" metricsP99Us metricsP99Ratio 1.15
echo
echo "Peak RSS of the UI process (MiB) after the first 100 commands and events,"
echo "and after 10,000 of each (medians of the runs), and the growth between"
echo "them (the median and the largest of the runs' own differences)"
printf "%-30s %10s %10s %10s %10s %9s %5s\n" "" "after 100" "10,000" "growth" "largest" "target" "met"
memory_row bare
memory_row layer
echo
echo "For information:"
row "main() to first IPC call (ms)" mainToFirstCallMs "%10.1f" ""
row "peak RSS, helpers (MiB)" helpersPeakRssMiB "%10.1f" ""
row "UI process CPU per call (us)" uiCpuPerCallUs "%10.1f" ""
row "helpers' CPU per call (us)" helpersCpuPerCallUs "%10.1f" ""
row "IPC round trip mean (us)" ipcNativeMeanUs "%10.0f" ""
row "page clock: IPC mean (us)" ipcMeanUs "%10.0f" ""
row "page clock: IPC p99 (us)" ipcP99Us "%10.0f" ""
