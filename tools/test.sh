#!/usr/bin/env bash
# Sets up, builds and runs every test; then the file-parsing tests again under the sanitizers,
# and the tests of modules that start or share threads under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/setup.sh
jobs=$(nproc)
(cd build && ctest -j"$jobs" --output-on-failure --timeout 600)

# Parsers of outside files, and the trim dialog with its frame thread, also run under
# AddressSanitizer and UndefinedBehaviorSanitizer.
if [ "${BRISORA_SKIP_SANITIZE:-0}" != "1" ]; then
  cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DBRISORA_SANITIZE=ON \
    -DBRISORA_ORT_DIR="$(pwd)/.cache/onnxruntime" >/dev/null
  targets=$(cd tests && ls test_*.cpp | sed 's/\.cpp$//' | grep -E '^test_(photo_io|exif|bmp|i18n|edits|printing|trim_dialog|onnx_reader)' || true)
  if [ -n "$targets" ]; then
    # shellcheck disable=SC2086
    helpers=$(cd tests/helpers && ls *.cpp | sed 's/\.cpp$//')
    # shellcheck disable=SC2086
    cmake --build build-asan -j"$jobs" --target $targets $helpers brisora_bench brisora_layout
    [ -d build/models ] && cp -ru build/models build/test_models build-asan/ 2>/dev/null || true
    (cd build-asan && ASAN_OPTIONS=detect_leaks=0 ctest -j"$jobs" -L parse --output-on-failure --timeout 900)
  fi
fi

# Modules that start or share threads run under ThreadSanitizer. Which tests: the list
# BRISORA_THREAD_TESTS in tests/CMakeLists.txt (the target brisora_thread_tests builds just those,
# with the helpers they start; Qt only where a test uses it). Reports from ONNX Runtime's own
# uninstrumented threads are suppressed in tests/tsan.supp, one reason a line; none of ours.
if [ "${BRISORA_SKIP_TSAN:-0}" != "1" ]; then
  cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBRISORA_TSAN=ON \
    -DBRISORA_ORT_DIR="$(pwd)/.cache/onnxruntime" >/dev/null
  cmake --build build-tsan -j"$jobs" --target brisora_thread_tests
  [ -d build/models ] && cp -ru build/models build/test_models build-tsan/ 2>/dev/null || true
  # Left out here (the plain run has them): tests of huge pictures that take many minutes under
  # ThreadSanitizer and exercise no thread the others do not, the one that runs brisora_bench
  # (the stage does not build it), and the interpolation network's real file (its written
  # networks run the same threads on small frames).
  tsan_skip='^(ReadErrors\.TenThousandSquareLoads|Restore\.PanoramaNeverAsksForMoreThanTheBudget'
  tsan_skip+='|RestoreRealPhoto\.MostDrawnScratchesGoAndTheRestStays'
  tsan_skip+='|RifeSessions\.TheRealFileMatchesOnnxRuntime|RifeSessions\.ChangedGraphsAreLeftToOnnxRuntime)$'
  (cd build-tsan && TSAN_OPTIONS="second_deadlock_stack=1 suppressions=$(pwd)/../tests/tsan.supp" \
    ctest -j"$jobs" -L threads -E "$tsan_skip" --output-on-failure --timeout 900)
fi
