#!/usr/bin/env bash
# Installs what is missing, builds the program, and runs Kestrune Desktop.
# Arguments go to the program. Without a display it runs the start-up in smoke
# mode under a virtual display instead, and fails when that run does not end
# by itself within the time limit.
#
# This is a user's build: no tests and no developer switches (warnings stay
# warnings, so a newer compiler cannot break it). scripts/test.sh builds with
# both.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# Its own build directory: the test build (build/) keeps tests and the
# developer switches, and neither undoes the other's settings.
build="$root/build-run"
app="$build/app/kestrune-desktop"
limit=60

bash "$root/scripts/setup-debian.sh"
jobs=$(nproc 2>/dev/null || echo 2)
cmake -S "$root" -B "$build" -G Ninja -DKESTRUNE_BUILD_TESTS=OFF -DKESTRUNE_DEVELOPER=OFF >/dev/null
cmake --build "$build" -j "$jobs" --target kestrune-desktop kestrune-web kestrune-bridge kestrune_web_dir

echo "Kestrune Desktop is built in $build/app/."
echo "Start it later with: $app"
if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
  exec "$app" "$@"
fi

echo "No display: running the smoke start-up under a virtual display (at most ${limit} s)."
status=0
# No session bus for the smoke run: on a bare virtual display GTK and WebKit
# would each try to start one through dbus-launch first, which takes seconds
# to fail where it is installed.
DBUS_SESSION_BUS_ADDRESS=disabled: NO_AT_BRIDGE=1 \
  xvfb-run -a -s "-screen 0 1920x1080x24 -nolisten tcp" \
  timeout -k 10 "$limit" "$app" --smoke || status=$?
# timeout answers 124 when the limit was reached (137 when the program then
# had to be killed): the smoke run hung, whatever the program would have said.
if [ "$status" -eq 124 ] || [ "$status" -eq 137 ]; then
  echo "Smoke run failed: it did not end by itself within ${limit} s." >&2
  exit 1
fi
if [ "$status" -ne 0 ]; then
  echo "Smoke run failed with exit code $status." >&2
  exit "$status"
fi
echo "Smoke run passed. On a machine with a display, start the program with: $app"
