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
# The programs' own mechanisms (system/tools) are not the library's.
members=$(ar t "$stage/usr/$libdir/libvelkor.a")
case " $(echo $members) " in *" vk_pgp.cpp.o "* | *" vk_sign.cpp.o "*) fail "libvelkor.a holds the programs' OpenPGP code" ;; esac
case " $(echo $members) " in *" vk_proc.cpp.o "*) ;; *) fail "libvelkor.a members not read: $members" ;; esac
pcdir=$stage/usr/$libdir/pkgconfig
test -f "$pcdir/velkor.pc" || fail "no $libdir/pkgconfig/velkor.pc"
for f in velkorConfig.cmake velkorConfigVersion.cmake velkorTargets.cmake; do
    test -f "$stage/usr/$libdir/cmake/velkor/$f" || fail "no $f"
done
for page in man8/stepgate.8 man8/sealkit.8 man5/velkor-files.5 man7/velkor-schema.7; do
    test -f "$stage/usr/share/man/$page.gz" || fail "no $page.gz"
done
test -f "$stage/usr/share/velkor/schema.sql" || fail "no share/velkor/schema.sql"
inc=$stage/usr/include/velkor
test -f "$inc/common_util.h" && test -f "$inc/velkor_version.h" || fail "headers missing"
# Nothing internal: only the units' C headers, and no inspection hooks.
test -z "$(ls "$inc" | grep -v '\.h$' || true)" || fail "non-header files installed"
! grep -l 'adt_hash_entry\|namespace vk' "$inc"/*.h || fail "internal declarations installed"
for h in "$src"/lib/*/*.h; do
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

# The consumer programs, against the staged tree.
"$(dirname "$0")/consumer.sh" "$stage/usr" "$probe_flags" || fail "consumer programs fail"
echo "install layout ok: $stage"
