#!/bin/bash
# ThreadSanitizer run of the lookups that go on while configuration reloads:
# a separate build with -DVELKOR_TSAN=ON, then the tests labelled "tsan"
# (vk_test ... LABELS tsan), each in its sandbox: the concurrency cases of the
# reputation, country and loader-index tests, of the per-thread range indexes
# and of the log handler, the read sections, and the event log's writers that
# race for a new table. Must run as root.
#   VK_BUILD_DIR   build directory (default: build-tsan in the source tree)
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
build=${VK_BUILD_DIR:-$src/build-tsan}
jobs=$(nproc)

cmake --preset tsan -S "$src" -B "$build" >/dev/null
cd "$build"
# The test programs the label selects, by name (a vk_test is named after its target).
mapfile -t tests < <(ctest -N -L '^tsan$' | sed -n 's/^ *Test *#[0-9]*: *//p')
if [[ ${#tests[@]} -eq 0 ]]; then
    echo "no test carries the tsan label" >&2
    exit 1
fi
cmake --build . -j"$jobs" --target "${tests[@]}"

# halt_on_error: a report fails the test instead of scrolling by. The filter
# keeps the concurrency cases of the programs that have other cases too.
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ${TSAN_OPTIONS:-}" \
GTEST_FILTER='*Concurrent*:ReadSections.*:Readers.*:EventLogRace.*' \
    ctest -L '^tsan$' --output-on-failure
