#!/usr/bin/env bash
# Renders the brand mark's SVGs in icons/ to the ICO files the program carries: each ICO
# holds PNG images of the sizes the systems ask for. Run after changing an SVG and commit the
# results; the build does not need the tools.
set -euo pipefail

icons="$(cd "$(dirname "$0")/../icons" && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# ico OUTPUT SVG SIZE...
ico() {
  local out=$1 svg=$2
  shift 2
  local pngs=()
  for size in "$@"; do
    rsvg-convert -w "$size" -h "$size" "$icons/$svg" -o "$work/$size.png"
    pngs+=(--raw="$work/$size.png")
  done
  icotool -c -o "$icons/$out" "${pngs[@]}"
  rm -f "$work"/*.png
}

ico tray.ico tray.svg 16 20 24 32 48
ico tray-connected.ico tray-connected.svg 16 20 24 32 48
ico app.ico hushway.svg 16 24 32 48 64 128 256
ls -l "$icons"/*.ico
