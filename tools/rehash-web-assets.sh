#!/usr/bin/env bash
# Names the page's module script and style sheet after their content
# (resources/web/assets/index-<first 8 hex digits of SHA-256>.{js,css}) and
# points index.html at the new names. Run it after editing either file; it
# changes nothing when the names are already right.
set -euo pipefail
web=$(cd "$(dirname "$0")/../resources/web" && pwd)

rehash() {
  local ext=$1
  local files=()
  local f
  for f in "$web"/assets/index.$ext "$web"/assets/index-*.$ext; do
    [ -f "$f" ] && files+=("$f")
  done
  if [ "${#files[@]}" -ne 1 ]; then
    echo "rehash-web-assets: expected one assets/index-*.$ext, found ${#files[@]}" >&2
    exit 1
  fi
  local old new hash
  old=$(basename "${files[0]}")
  hash=$(sha256sum "${files[0]}" | cut -c1-8)
  new="index-$hash.$ext"
  if [ "$old" != "$new" ]; then
    mv "$web/assets/$old" "$web/assets/$new"
  fi
  # Point the page at the current name, whatever name it referred to before.
  sed -i -E "s#/assets/index(-[0-9a-f]{8})?\\.$ext\"#/assets/$new\"#" "$web/index.html"
  if ! grep -q "\"/assets/$new\"" "$web/index.html"; then
    echo "rehash-web-assets: index.html does not reference /assets/$new" >&2
    exit 1
  fi
  echo "assets/$new"
}

rehash js
rehash css
