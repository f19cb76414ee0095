#!/usr/bin/env bash
# Sets up and builds; with no photo starts the window, else enhances the photos given.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/setup.sh >&2
if [ $# -eq 0 ]; then
  if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && [ -z "${QT_QPA_PLATFORM:-}" ]; then
    echo "run.sh: no display to open the window on; try: xvfb-run -a bash tools/run.sh" >&2
    exit 1
  fi
  exec build/brisora
fi
out="${BRISORA_OUT:-$HOME/Pictures/Brisora}"
mkdir -p "$out"
if build/brisora_bench --help 2>&1 | grep -q '^  enhance '; then
  # shellcheck disable=SC2086
  for photo in "$@"; do build/brisora_bench enhance "$photo" "$out" ${BRISORA_ARGS:-}; done
else
  exec build/brisora_bench version
fi
