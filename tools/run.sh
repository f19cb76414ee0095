#!/usr/bin/env bash
# Sets up and builds, then starts the window with the photos and videos given listed.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/setup.sh >&2
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && [ -z "${QT_QPA_PLATFORM:-}" ]; then
  echo "run.sh: no display to open the window on; try: xvfb-run -a bash tools/run.sh PHOTO..." >&2
  exit 1
fi
exec build/brisora "$@"
