#!/usr/bin/env bash
# Installs the desktop integration into a temporary prefix and checks what a
# desktop reads there: the launcher entry (valid, naming the installed
# program, its icon and its window class) and one icon per hicolor size,
# each of the size its folder names.
#   desktop_install_test.sh <build dir> <program file name>
set -euo pipefail
build="$1"
program="$2"
prefix="$(mktemp -d)"
trap 'rm -rf "$prefix"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

cmake --install "$build" --prefix "$prefix" --component desktop-integration >/dev/null

entry="$prefix/share/applications/Kestrune.desktop"
if [ ! -f "$entry" ]; then
  fail "no launcher entry at share/applications/Kestrune.desktop"
else
  if command -v desktop-file-validate >/dev/null; then
    desktop-file-validate "$entry" || fail "desktop-file-validate refused the entry"
  else
    echo "note: desktop-file-validate is not installed; checking the keys only"
  fi
  value() { sed -n "s/^$1=//p" "$entry"; }
  [ "$(head -n1 "$entry")" = "[Desktop Entry]" ] || fail "the entry does not start with its group"
  [ "$(value Type)" = "Application" ] || fail "Type is '$(value Type)'"
  [ "$(value Name)" = "Kestrune" ] || fail "Name is '$(value Name)'"
  [ "$(value Exec)" = "$program" ] || fail "Exec '$(value Exec)' is not the installed program '$program'"
  [ "$(value Icon)" = "kestrune" ] || fail "Icon is '$(value Icon)'"
  [ "$(value Categories)" = "Development;" ] || fail "Categories is '$(value Categories)'"
  # GTK's window class: the program's name, first letter in upper case.
  class="$(printf '%s' "${program:0:1}" | tr '[:lower:]' '[:upper:]')${program:1}"
  [ "$(value StartupWMClass)" = "$class" ] || fail "StartupWMClass '$(value StartupWMClass)' is not '$class'"
fi

for size in 32 64 128 256 512; do
  icon="$prefix/share/icons/hicolor/${size}x${size}/apps/kestrune.png"
  if [ ! -f "$icon" ]; then
    fail "no icon at hicolor/${size}x${size}"
    continue
  fi
  # A PNG's width and height: big-endian words at bytes 16 and 20.
  read -r w1 w2 w3 w4 h1 h2 h3 h4 < <(od -An -tu1 -j16 -N8 "$icon")
  width=$(( (w1 << 24) | (w2 << 16) | (w3 << 8) | w4 ))
  height=$(( (h1 << 24) | (h2 << 16) | (h3 << 8) | h4 ))
  [ "$width" = "$size" ] && [ "$height" = "$size" ] ||
    fail "hicolor/${size}x${size} holds a ${width}x${height} image"
done

if [ "$failures" -eq 0 ]; then
  echo "desktop integration installed and checked"
  exit 0
fi
echo "$failures of the checks failed"
exit 1
