#!/bin/bash
# The main job, in a sandbox: builds the programs, then runs a real
# installation (and, where built, a deployment) inside private namespaces
# with tmpfs over the appliance's fixed directories. Must run as root.
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
build=${VK_BUILD_DIR:-$src/build}
# Only what the demo runs is built (the tests, benchmarks and fuzz replays
# are left to .ci/run); one line per finished target shows the progress.
echo "-- configuring $build"
cmake -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
echo "-- building stepgate and sealkit"
cmake --build "$build" -j"$(nproc)" --target stepgate sealkit |
    grep --line-buffered -E '^\[ *[0-9]+%\] Built target ' | awk '!seen[$NF]++ { print "   " $0; fflush() }'
export VK_BINARY_DIR="$build"
ran=0
for step in demo_install.sh demo_deploy.sh; do
    if [[ -x "$src/scripts/$step" ]]; then
        "$src/tests/sandbox/vsandbox" "$src/scripts/$step" "$build"
        ran=1
    fi
done
if [[ $ran -eq 0 ]]; then
    echo "library smoke check (installation demo not built yet)"
    "$src/tests/sandbox/vsandbox" "$src/tests/install/install_layout.sh" "$src" "$build"
fi
