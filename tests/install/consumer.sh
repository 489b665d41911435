#!/bin/bash
# A library user's programs against an installed tree: a C program that needs
# the C++ parts of the archive, built with nothing but pkg-config, and the same
# program from a C-only CMake project with find_package(velkor).
#   consumer.sh PREFIX [EXTRA_CFLAGS]    (PREFIX: a staged .../usr, or /usr)
set -euo pipefail
prefix=$1
probe_flags=${2:-}
work=$(mktemp -d /tmp/vk-consumer-probe.XXXXXX)
fail() { echo "consumer: $*" >&2; exit 1; }
pc=$(ls "$prefix"/lib/pkgconfig/velkor.pc "$prefix"/lib/*/pkgconfig/velkor.pc 2>/dev/null | head -1) ||
    true
[[ -n "$pc" ]] || fail "no velkor.pc under $prefix/lib"
pcdir=$(dirname "$pc")
export PKG_CONFIG_PATH="$pcdir${PKG_CONFIG_PATH:+:$PKG_CONFIG_PATH}"

# A C program that needs the C++ parts of the archive (tables, parsers, readers).
cat >"$work/probe.c" <<'C'
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <velkor/common_util.h>
#include <velkor/adt_hash_tbl.h>
#include <velkor/qx_util.h>
#include <velkor/velkor_version.h>
#include "db_api.h"
#if VELKOR_VERSION_NUMBER < 10000
#error "version macro"
#endif
int main(void)
{
    char out[16], text[] = "7,!9,3";
    uint32_t key = 42;
    ID_T ids[3];
    int n = base64("abc", out, 3);
    mstack_t *m = mstack_create(64);
    ADT_HASH_TBL t = CreateHashTbl(16, sizeof key, hash_int32, cmp_int32, NULL, NULL);
    if (n != 4 || memcmp(out, "YWJj", 4) != 0 || m == NULL || t == NULL)
        return 1;
    if (PutHashNode(t, &key) < 0 || GetHashPointer(t, &key) == NULL)
        return 2;
    /* The room-bounded parser from C: two of three stored, the slot after untouched. */
    memset(ids, 0xEE, sizeof ids);
    if (get_id_list_n(text, 1, ids, NULL, 2) != 2 || ids[1].permit != 2 || ids[1].id != 9 || ids[2].permit != 0xEE)
        return 3;
    db_close(NULL);
    printf("%s %u %d\n", VELKOR_VERSION, jhash("", 0, 0), qx_get_model());
    DeleteHashTbl(&t);
    free(m);
    return t == NULL ? 0 : 4;
}
C
flags=$(pkg-config --cflags --libs velkor)
# shellcheck disable=SC2086
cc -std=c11 -Wall -Wextra -Werror $probe_flags -o "$work/probe" "$work/probe.c" $flags ||
    fail "C program does not build with pkg-config --cflags --libs velkor"
"$work/probe" >/dev/null || fail "C program built with pkg-config fails"
# libpq comes in through its own .pc: its include directory, and with
# --static its private libraries too (which need libpq's static build).
pq_cflags=$(pkg-config --cflags libpq)
[[ " $(pkg-config --cflags velkor) " == *" $pq_cflags "* ]] || fail "velkor.pc does not take libpq's cflags ($pq_cflags)"
pq_private=$(pkg-config --static --libs libpq)
[[ " $(pkg-config --static --libs velkor) " == *" $pq_private "* ]] ||
    fail "pkg-config --static velkor lacks libpq's static libraries: $(pkg-config --static --libs velkor)"

# The CMake package, from a C-only project: include directories, libpq and
# the C++ runtime come with velkor::velkor; the version file refuses 2.x.
mkdir -p "$work/cmake-consumer"
cp "$work/probe.c" "$work/cmake-consumer/probe.c"
cat >"$work/cmake-consumer/CMakeLists.txt" <<'CM'
cmake_minimum_required(VERSION 3.16)
project(consumer LANGUAGES C)
find_package(velkor ${WANT} CONFIG REQUIRED)
add_executable(probe probe.c)
target_link_libraries(probe PRIVATE velkor::velkor)
CM
cmake -S "$work/cmake-consumer" -B "$work/cmake-consumer/build" -DWANT=1.0 \
    -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_C_FLAGS="$probe_flags" \
    -DCMAKE_EXE_LINKER_FLAGS="$probe_flags" >/dev/null || fail "find_package(velkor 1.0) failed"
cmake --build "$work/cmake-consumer/build" >/dev/null || fail "CMake consumer does not build"
"$work/cmake-consumer/build/probe" >/dev/null || fail "CMake consumer fails"
if cmake -S "$work/cmake-consumer" -B "$work/cmake-consumer/build2" -DWANT=2.0 \
    -DCMAKE_PREFIX_PATH="$prefix" >/dev/null 2>&1; then
    fail "find_package(velkor 2.0) accepted version 1"
fi
echo "consumer programs ok: $prefix"
