#!/bin/sh
# The library and tools as a user gets them: the source tree configured as a
# distribution package is (prefix /usr, multiarch libdir), installed into a
# staging directory, and C programs built against the staged tree with nothing
# but pkg-config (plain and --static) and with the CMake package.
#   install_layout.sh SOURCE_DIR BUILD_DIR [EXTRA_CFLAGS]
set -eu
src=$1
build=$2
probe_flags=${3:-}
work=$(mktemp -d /tmp/vk-consumer.XXXXXX)
stage=$work/stage
fail() { echo "install_layout: $*" >&2; exit 1; }

sanitize=OFF
[ -n "$probe_flags" ] && sanitize=ON
cmake -S "$src" -B "$work/build" -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DVELKOR_TESTS=OFF -DVELKOR_BENCH=OFF -DVELKOR_SANITIZE=$sanitize >/dev/null
cmake --build "$work/build" -j4 >/dev/null
DESTDIR=$stage cmake --install "$work/build" >/dev/null

# Layout: programs in sbin, the library and its .pc under the configured libdir.
libdir=$(sed -n 's/^CMAKE_INSTALL_LIBDIR:PATH=//p' "$work/build/CMakeCache.txt")
case $libdir in /*) fail "libdir is not relative: $libdir" ;; esac
test -x "$stage/usr/sbin/stepgate" || fail "no sbin/stepgate"
test -x "$stage/usr/sbin/sealkit" || fail "no sbin/sealkit"
test ! -e "$stage/usr/sbin/qx_dec.sbin" || fail "the decryptor stand-in is installed"
test -f "$stage/usr/$libdir/libvelkor.a" || fail "no $libdir/libvelkor.a"
pcdir=$stage/usr/$libdir/pkgconfig
test -f "$pcdir/velkor.pc" || fail "no $libdir/pkgconfig/velkor.pc"
for f in velkorConfig.cmake velkorConfigVersion.cmake velkorTargets.cmake; do
    test -f "$stage/usr/$libdir/cmake/velkor/$f" || fail "no $f"
done
test -f "$stage/usr/share/man/man8/stepgate.8" || fail "no stepgate(8)"
test -f "$stage/usr/share/man/man1/sealkit.1" || fail "no sealkit(1)"
inc=$stage/usr/include/velkor
test -f "$inc/common_util.h" && test -f "$inc/velkor_version.h" || fail "headers missing"
# Nothing internal: only the units' C headers, and no inspection hooks.
test -z "$(ls "$inc" | grep -v '\.h$' || true)" || fail "non-header files installed"
! grep -l 'adt_hash_entry\|namespace vk' "$inc"/*.h || fail "internal declarations installed"
for h in "$src"/lib/common/*.h "$src"/lib/util/*.h "$src"/lib/db_api_velkor/*.h "$src"/lib/log/*.h; do
    test -f "$inc/$(basename "$h")" || fail "$(basename "$h") not installed"
done

# pkg-config resolves to the staged files whatever the libdir depth.
export PKG_CONFIG_PATH="$pcdir"
test "$(cd "$(pkg-config --variable=libdir velkor)" && pwd -P)" = "$(cd "$stage/usr/$libdir" && pwd -P)" ||
    fail "libdir of velkor.pc: $(pkg-config --variable=libdir velkor)"
test "$(cd "$(pkg-config --variable=includedir velkor)" && pwd -P)" = "$(cd "$stage/usr/include" && pwd -P)" ||
    fail "includedir of velkor.pc: $(pkg-config --variable=includedir velkor)"
test "$(pkg-config --modversion velkor)" = "$(sed -n 's/^#define VELKOR_VERSION "\(.*\)"/\1/p' "$inc/velkor_version.h")" ||
    fail "pc version and header version differ"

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
for mode in "" --static; do
    flags=$(pkg-config $mode --cflags --libs velkor)
    # shellcheck disable=SC2086
    cc -std=c11 -Wall -Wextra -Werror $probe_flags -o "$work/probe" "$work/probe.c" $flags ||
        fail "C program does not build with pkg-config $mode --cflags --libs velkor"
    "$work/probe" >/dev/null || fail "C program built with pkg-config $mode fails"
done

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
    -DCMAKE_PREFIX_PATH="$stage/usr" -DCMAKE_C_FLAGS="$probe_flags" \
    -DCMAKE_EXE_LINKER_FLAGS="$probe_flags" >/dev/null || fail "find_package(velkor 1.0) failed"
cmake --build "$work/cmake-consumer/build" >/dev/null || fail "CMake consumer does not build"
"$work/cmake-consumer/build/probe" >/dev/null || fail "CMake consumer fails"
if cmake -S "$work/cmake-consumer" -B "$work/cmake-consumer/build2" -DWANT=2.0 \
    -DCMAKE_PREFIX_PATH="$stage/usr" >/dev/null 2>&1; then
    fail "find_package(velkor 2.0) accepted version 1"
fi
echo "install layout ok: $stage"
