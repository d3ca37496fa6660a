#!/usr/bin/env bash
# Installs what is missing, builds, and runs Kestrune Desktop. Arguments go to
# the program. Without a display it runs the start-up in smoke mode under a
# virtual display instead.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup-debian.sh"
bash "$root/scripts/build.sh" "$root/build"
app="$root/build/app/kestrune-desktop"
if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
  exec "$app" "$@"
fi
echo "No display: running the smoke start-up under a virtual display." >&2
# The time limit is a safety net: a smoke run ends by itself. On the limit the
# program is asked to end as the desktop would ask it (SIGTERM), and its own
# exit code is kept.
NO_AT_BRIDGE=1 exec xvfb-run -a -s "-screen 0 1920x1080x24 -nolisten tcp" \
  timeout --preserve-status -s TERM 60 "$app" --smoke
