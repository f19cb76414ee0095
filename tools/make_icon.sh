#!/bin/bash
# Draws assets/icon.png (256 px) from assets/icon.svg with our own renderer; the PNG is committed.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="${BUILD:-$ROOT/build}"
cmake --build "$BUILD" --target brisora_render_svg
"$BUILD/brisora_render_svg" "$ROOT/assets/icon.svg" "$ROOT/assets/icon.png" 256
echo "wrote $ROOT/assets/icon.png"
