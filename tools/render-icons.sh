#!/usr/bin/env bash
# Renders the bundle icons from icons/kestrune.svg. The PNGs are committed, so
# the build needs no SVG renderer: run this (librsvg2-bin) after editing the SVG.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
svg="$root/icons/kestrune.svg"
render() { rsvg-convert --width "$1" --height "$1" --format png "$svg" --output "$root/icons/$2"; }
render 32 32x32.png
render 64 64x64.png
render 128 128x128.png
render 256 128x128@2x.png
render 512 icon.png
