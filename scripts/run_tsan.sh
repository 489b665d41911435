#!/bin/bash
# ThreadSanitizer run of the lookups that go on while configuration reloads:
# a separate build with -DVELKOR_TSAN=ON, then the concurrency cases of the
# reputation, country and loader-index tests and of the per-thread range
# indexes, each in its sandbox. Must run as root.
#   VK_BUILD_DIR   build directory (default: build-tsan in the source tree)
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
build=${VK_BUILD_DIR:-$src/build-tsan}
jobs=$(nproc)
tests=(test_reputation test_country test_loader_indexes test_stab test_log_handler test_record_lookup)

cmake -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELKOR_TSAN=ON -DVELKOR_BENCH=OFF >/dev/null
cmake --build "$build" -j"$jobs" --target "${tests[@]}"

regex="^($(IFS='|'; echo "${tests[*]}"))\$"
cd "$build"
# halt_on_error: a report fails the test instead of scrolling by.
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ${TSAN_OPTIONS:-}" \
GTEST_FILTER='*Concurrent*' \
    ctest -R "$regex" --output-on-failure
