#!/usr/bin/env bash
# Runs a test under a virtual display of its own, so that window tests need no
# desktop session: with-display.sh [--window-manager] -- command [args...]
set -euo pipefail
wm=0
while [ "$#" -gt 0 ]; do
  case "$1" in
    --window-manager) wm=1; shift ;;
    --) shift; break ;;
    *) break ;;
  esac
done

if [ "${KESTRUNE_INSIDE_DISPLAY:-}" != 1 ]; then
  export KESTRUNE_INSIDE_DISPLAY=1
  export NO_AT_BRIDGE=1
  args=()
  [ "$wm" = 1 ] && args+=(--window-manager)
  # -noreset: the server stays as it is when its last client leaves, so a
  # program that connects right then does not meet a server in mid-reset.
  exec xvfb-run -a -s "-screen 0 1920x1080x24 -nolisten tcp -noreset" "$0" "${args[@]}" -- "$@"
fi

# No session bus, whatever the caller's session has: the desktop's bus would
# show the test's tray icons and answer for its portals, and without one GTK
# and WebKit would try to start one for each process. A test that wants a bus
# starts a private one and names it itself.
export DBUS_SESSION_BUS_ADDRESS=disabled:
wm_pid=""
wm_cache=""
if [ "$wm" = 1 ]; then
  # The window manager keeps its log in a cache of its own here, not in the
  # developer's home.
  wm_cache=$(mktemp -d "${TMPDIR:-/tmp}/kestrune-wm-XXXXXX")
  XDG_CACHE_HOME="$wm_cache" openbox --sm-disable >/dev/null 2>&1 &
  wm_pid=$!
  # Wait until the window manager owns the screen (400 tries 50 ms apart: a
  # loaded machine can take seconds to start it).
  for _ in $(seq 1 400); do
    if xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'; then break; fi
    sleep 0.05
  done
fi
status=0
"$@" || status=$?
if [ -n "$wm_pid" ]; then
  kill "$wm_pid" 2>/dev/null || true
  wait "$wm_pid" 2>/dev/null || true
fi
if [ -n "$wm_cache" ]; then rm -rf "$wm_cache"; fi
exit "$status"
