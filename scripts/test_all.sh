#!/bin/bash
# Builds and runs every test: normal build, a clang build of the library and
# programs, then AddressSanitizer and UndefinedBehaviorSanitizer build, then
# fuzzing and ThreadSanitizer runs.
# Must run as root (the tests run in namespaces of their own). The stages'
# configurations are the presets of CMakePresets.json; their build folders lie
# under VK_BUILD_ROOT (default: build-ci in the source tree).
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
out=${VK_BUILD_ROOT:-$src/build-ci}
jobs=$(nproc)

# Warnings are errors in the gcc and clang builds.
echo "== normal build"
cmake --preset normal -S "$src" -B "$out/normal" >/dev/null
cmake --build "$out/normal" -j"$jobs"
(cd "$out/normal" && ctest -j"$jobs" --output-on-failure)

# The library and programs must also compile with clang (build only).
echo "== clang build (library and programs)"
cmake --preset clang -S "$src" -B "$out/clang" >/dev/null
cmake --build "$out/clang" -j"$jobs"

echo "== sanitizer build (address, undefined)"
cmake --preset asan -S "$src" -B "$out/asan" >/dev/null
cmake --build "$out/asan" -j"$jobs"
(cd "$out/asan" && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest -j"$jobs" --output-on-failure)

if [[ -x "$src/scripts/run_fuzz.sh" ]]; then
    echo "== fuzzing"
    "$src/scripts/run_fuzz.sh" "$out/fuzz" 30
fi
if [[ -x "$src/scripts/run_tsan.sh" ]]; then
    echo "== thread sanitizer"
    VK_BUILD_DIR="$out/tsan" "$src/scripts/run_tsan.sh"
fi
echo "all tests passed"
