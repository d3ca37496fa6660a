#!/usr/bin/env bash
# Installs every Debian 12 package that building, running and testing Kestrune Desktop needs.
# Run as root (or through sudo) on a fresh machine; safe to run again.
set -euo pipefail

packages=(
  # toolchain
  build-essential cmake ninja-build pkg-config git
  # the window layer and its web view
  libgtk-3-dev libwebkit2gtk-4.1-dev libsoup-3.0-dev libglib2.0-dev
  # the shell's libraries
  nlohmann-json3-dev libcurl4-openssl-dev libbrotli-dev
  # the stand-in local service
  libcpp-httplib-dev libssl-dev zlib1g-dev
  # the tray indicator, loaded at run time
  libayatana-appindicator3-1
  # tests and benchmarks
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  # a virtual display and a small window manager for window tests
  xvfb xauth openbox x11-utils
  # a private message bus for the launcher-entry and settings-portal tests,
  # and the checker of the installed desktop entry
  dbus-daemon desktop-file-utils
  # icons and fonts for screenshots of the page
  librsvg2-bin fonts-noto-cjk
  # timing and peak-memory figures for the benchmark script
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

if [ "${#missing[@]}" -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update
  $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi
