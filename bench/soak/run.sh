#!/usr/bin/env bash
# The soaks: long runs of the IPC bridge, the stand-in service and the
# supervisor that print what they saw. Builds the three programs, runs them
# one after the other (the IPC soak under a virtual display and window
# manager of its own) and prints their figures.
#
#   bash bench/soak/run.sh [--no-build] [--build DIR] [--quick] [ipc] [service] [supervisor]
#
# With no soak named, all three run. --quick runs each for a small fraction
# of its length (a check that the soaks work, not a soak). DIR defaults to
# build-soak beside the sources. The exit status is 0 when every soak ran to
# its end and printed its figures; a figure off its aim is printed, not a
# failure. Each soak runs under a time limit.
set -euo pipefail

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
source "$repo/bench/build_step.sh"
build="$repo/build-soak"
do_build=1
quick=0
soaks=()
while [ "$#" -gt 0 ]; do
  case "$1" in
    --no-build) do_build=0; shift ;;
    --build) build="${2:-}"; shift; [ "$#" -gt 0 ] && shift ;;
    --quick) quick=1; shift ;;
    ipc|service|supervisor) soaks+=("$1"); shift ;;
    -h|--help) sed -n '2,13p' "$0"; exit 0 ;;
    *) echo "run.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done
[ -n "$build" ] || { echo "run.sh: --build needs a directory" >&2; exit 2; }
[ "${#soaks[@]}" -gt 0 ] || soaks=(ipc service supervisor)

if [ "$do_build" = 1 ]; then
  bench_build soak-build.log "the soaks" -DKESTRUNE_BUILD_BENCH=ON -DKESTRUNE_BUILD_TESTS=ON \
    -- kestrune-soak-ipc kestrune-soak-service kestrune-soak-supervisor
fi

if [ "$quick" = 1 ]; then
  ipc_args=(--batches 12)
  service_args=(--clients 200 --seconds 10 --uploads 10)
  supervisor_args=(--cycles 10)
else
  ipc_args=()
  service_args=()
  supervisor_args=()
fi

# No session bus for any soak, as in the tests (the IPC soak's display
# wrapper sets the same).
export DBUS_SESSION_BUS_ADDRESS=disabled:

failed=()
# run_soak NAME LIMIT_S COMMAND...: runs one soak under its time limit.
run_soak() {
  local name="$1" limit="$2" status=0
  shift 2
  local exe="$build/bench/soak/kestrune-soak-$name"
  echo
  echo "=== $name soak ($(nproc) cores, load $(cut -d' ' -f1 /proc/loadavg)) ==="
  if [ ! -x "$exe" ]; then
    echo "run.sh: $exe is missing (build it, or drop --no-build)" >&2
    failed+=("$name")
    return
  fi
  timeout --kill-after=10 "$limit" "$@" || status=$?
  if [ "$status" != 0 ]; then
    if [ "$status" = 124 ] || [ "$status" = 137 ]; then
      echo "run.sh: the $name soak did not end within $limit s" >&2
    else
      echo "run.sh: the $name soak ended with status $status" >&2
    fi
    failed+=("$name")
  fi
}

for soak in "${soaks[@]}"; do
  case "$soak" in
    ipc)
      # A window manager, so that maximize toggles change the window's state
      # and each sends its event; no session bus, as in the window tests.
      run_soak ipc 1800 "$repo/tests/with-display.sh" --window-manager -- \
        "$build/bench/soak/kestrune-soak-ipc" "${ipc_args[@]}" ;;
    service)
      run_soak service 300 "$build/bench/soak/kestrune-soak-service" "${service_args[@]}" ;;
    supervisor)
      run_soak supervisor 1200 "$build/bench/soak/kestrune-soak-supervisor" "${supervisor_args[@]}" ;;
  esac
done

echo
if [ "${#failed[@]}" -gt 0 ]; then
  echo "Soaks that did not run to their end: ${failed[*]}"
  exit 1
fi
echo "Every soak ran to its end: ${soaks[*]}"
