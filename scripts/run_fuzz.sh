#!/bin/sh
# Builds the libFuzzer targets (clang, AddressSanitizer, UndefinedBehaviorSanitizer)
# and runs each one for a bounded time from its seed corpus. Any crash, leak,
# sanitizer report, timeout or out-of-memory fails the run.
#
#   scripts/run_fuzz.sh [build-dir] [seconds-per-target] [target...]
#
# Defaults: build-dir build-fuzz (under the source tree), 30 seconds, every
# fuzz/fuzz_*.cpp target. Inputs the fuzzer finds are kept in a scratch
# directory, never written into the repository's corpora; a failing input is
# copied to <build-dir>/fuzz-findings/ to become a regression test.
set -eu

src=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-"$src/build-fuzz"}
secs=${2:-30}
[ $# -gt 0 ] && shift
[ $# -gt 0 ] && shift

if [ $# -gt 0 ]; then
    targets="$*"
else
    targets=$(cd "$src/fuzz" && ls fuzz_*.cpp | sed 's/\.cpp$//')
fi

# The fuzz preset; CC and CXX may name other clang binaries.
cmake --preset fuzz -S "$src" -B "$build" \
    -DCMAKE_C_COMPILER="${CC:-clang}" -DCMAKE_CXX_COMPILER="${CXX:-clang++}" >/dev/null
# Only the fuzz targets: the programs are not built with the fuzzer runtime.
# shellcheck disable=SC2086
if ! cmake --build "$build" -j"$(nproc)" --target $targets >"$build/fuzz-build.log" 2>&1; then
    tail -n 40 "$build/fuzz-build.log" >&2
    echo "fuzz targets failed to build" >&2
    exit 1
fi

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT INT TERM
findings="$build/fuzz-findings"
mkdir -p "$findings"
failed=""

run_one() {
    t=$1
    name=${t#fuzz_}
    bin="$build/fuzz/$t"
    seeds="$src/fuzz/corpus/$name"
    if [ ! -x "$bin" ]; then
        echo "$t: not built" >"$scratch/$name.log"
        return 1
    fi
    work="$scratch/$name"
    mkdir -p "$work" "$scratch/artifacts-$name"
    # The targets print refusals and usage text; libFuzzer keeps its own report.
    set -- -max_total_time="$secs" -close_fd_mask=3 -timeout=10 -rss_limit_mb=2048 -max_len=8192 \
        -print_final_stats=1 -artifact_prefix="$scratch/artifacts-$name/" "$work"
    [ -d "$seeds" ] && set -- "$@" "$seeds"
    ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1} \
        UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1} \
        "$bin" "$@" >"$scratch/$name.log" 2>&1
}

# The targets run side by side, a few at a time, so the whole run takes
# about as long as one target per batch.
batch=$(nproc)
[ "$batch" -gt 1 ] && batch=$((batch / 2))
[ "$batch" -lt 1 ] && batch=1
running=0
for t in $targets; do
    echo "== $t (${secs}s)"
    ( if run_one "$t"; then : >"$scratch/${t#fuzz_}.ok"; fi ) &
    running=$((running + 1))
    if [ "$running" -ge "$batch" ]; then
        wait
        running=0
    fi
done
wait

for t in $targets; do
    name=${t#fuzz_}
    if [ -e "$scratch/$name.ok" ]; then
        echo "$t: $(grep -E '^stat::number_of_executed_units' "$scratch/$name.log" || echo done)"
    else
        tail -n 60 "$scratch/$name.log" >&2
        cp "$scratch/artifacts-$name/"* "$findings/" 2>/dev/null || true
        failed="$failed $t"
    fi
done

if [ -n "$failed" ]; then
    echo "fuzzing found problems in:$failed (inputs in $findings)" >&2
    exit 1
fi
echo "fuzzing: no findings"
