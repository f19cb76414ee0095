#!/usr/bin/env bash
# Sets up and builds, then runs the program on the photos given.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/setup.sh >&2
if [ $# -eq 0 ]; then
  exec build/brisora_bench version
fi
out="${BRISORA_OUT:-$HOME/Pictures/Brisora}"
mkdir -p "$out"
if build/brisora_bench --help 2>&1 | grep -q '^  enhance '; then
  # shellcheck disable=SC2086
  for photo in "$@"; do build/brisora_bench enhance "$photo" "$out" ${BRISORA_ARGS:-}; done
else
  exec build/brisora_bench version
fi
