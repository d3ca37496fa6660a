#!/usr/bin/env bash
# Installs every Debian 12 package that building, running and testing Kestrune Desktop needs.
# Run as root (or through sudo) on a fresh machine; safe to run again.
set -euo pipefail

packages=(
  # toolchain
  build-essential cmake ninja-build pkg-config git
  # the window layer and its web view
  libgtk-3-dev libwebkit2gtk-4.1-dev libsoup-3.0-dev libglib2.0-dev
  # the icon generator of the build, and the JavaScript engine the packaging test drives
  libgdk-pixbuf-2.0-dev libjavascriptcoregtk-4.1-dev
  # the shell's libraries
  nlohmann-json3-dev libcurl4-openssl-dev libbrotli-dev
  # the stand-in local service
  libcpp-httplib-dev libssl-dev zlib1g-dev
  # tests and benchmarks
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  # clang with libFuzzer and its sanitizer runtimes, for the fuzz targets
  clang libclang-rt-14-dev
  # a virtual display and a small window manager for window tests, and the X
  # test extension the input tests send their clicks and keys through
  xvfb xauth openbox x11-utils libx11-dev libxtst-dev
  # a private message bus for the launcher-entry and settings-portal tests,
  # and the checker of the installed desktop entry
  dbus-daemon desktop-file-utils
  # icons and fonts for screenshots of the page
  librsvg2-bin fonts-noto-cjk
  # timing and peak-memory figures for the benchmark script; python3 also
  # runs the check of the modules' layers (scripts/check-layers.py)
  time python3
)

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

# On a freshly booted machine another package manager (unattended upgrades,
# a desktop updater) often holds the lock for a while: wait for it, but not
# for ever (fuser, from psmisc, when present; apt-get waits too).
lock_wait=${KESTRUNE_APT_LOCK_WAIT:-600}
wait_for_package_lock() {
  local waited=0
  local locks=(/var/lib/dpkg/lock-frontend /var/lib/dpkg/lock /var/lib/apt/lists/lock)
  while $SUDO fuser "${locks[@]}" >/dev/null 2>&1; do
    if [ "$waited" -ge "$lock_wait" ]; then
      echo "setup-debian: another package manager still holds the lock after ${lock_wait} s; try again later." >&2
      exit 1
    fi
    if [ "$waited" -eq 0 ]; then
      echo "setup-debian: waiting for another package manager to finish (at most ${lock_wait} s)..." >&2
    fi
    sleep 5
    waited=$((waited + 5))
  done
}

if [ "${#missing[@]}" -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  # apt-get itself also waits for the frontend lock, bounded the same way,
  # in case another manager takes it between the check and the call.
  apt_wait=(-o "DPkg::Lock::Timeout=${lock_wait}")
  wait_for_package_lock
  $SUDO apt-get "${apt_wait[@]}" update
  wait_for_package_lock
  $SUDO apt-get "${apt_wait[@]}" install -y --no-install-recommends "${missing[@]}"
fi
