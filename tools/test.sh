#!/usr/bin/env bash
# Sets up, builds and runs every test; then the file-parsing tests again under the sanitizers.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/setup.sh
jobs=$(nproc)
(cd build && ctest -j"$jobs" --output-on-failure --timeout 600)

# Parsers of outside files also run under AddressSanitizer and UndefinedBehaviorSanitizer.
if [ "${BRISORA_SKIP_SANITIZE:-0}" != "1" ]; then
  cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DBRISORA_SANITIZE=ON \
    -DBRISORA_ORT_DIR="$(pwd)/.cache/onnxruntime" >/dev/null
  targets=$(cd tests && ls test_*.cpp | sed 's/\.cpp$//' | grep -E '^test_(photo_io|exif|bmp|i18n|edits|printing)' || true)
  if [ -n "$targets" ]; then
    # shellcheck disable=SC2086
    helpers=$(cd tests/helpers && ls *.cpp | sed 's/\.cpp$//')
    # shellcheck disable=SC2086
    cmake --build build-asan -j"$jobs" --target $targets $helpers brisora_bench brisora_layout
    [ -d build/models ] && cp -ru build/models build/test_models build-asan/ 2>/dev/null || true
    (cd build-asan && ASAN_OPTIONS=detect_leaks=0 ctest -j"$jobs" -L parse --output-on-failure --timeout 900)
  fi
fi
