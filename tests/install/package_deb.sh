#!/bin/bash
# The Debian packages: the source configured as a distribution builds it
# (prefix /usr, hardening flags, no tests), packed by cpack into velkor (the
# tools) and libvelkor-dev, checked by lintian, installed with dpkg over the
# sandbox's root, then used as an administrator and a programmer would: an
# image installed with the packaged stepgate, the consumer programs built
# against the installed files, the manual pages found by man; then removed.
#   package_deb.sh SOURCE_DIR BUILD_DIR      (inside the sandbox)
set -euo pipefail
src=$1
build=$2
fail() { echo "package_deb: $*" >&2; exit 1; }
[[ "${VK_SANDBOX:-}" == 1 ]] || fail "run it inside tests/sandbox/vsandbox"
command -v lintian >/dev/null || fail "lintian is not installed (.ci/run-deps installs it)"
work=$(mktemp -d /tmp/vk-deb.XXXXXX)

# The packaged build lives in the build tree, so that a second run rebuilds
# only what changed.
pkgbuild=$build/package-build
cmake -S "$src" -B "$pkgbuild" -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DVELKOR_TESTS=OFF -DVELKOR_BENCH=OFF -DVELKOR_SANITIZE=OFF -DVELKOR_TSAN=OFF \
    -DVELKOR_HARDENING=ON >"$work/cmake.log" 2>&1 || { cat "$work/cmake.log" >&2; fail "configure failed"; }
cmake --build "$pkgbuild" -j4 >"$work/build.log" 2>&1 || { tail -40 "$work/build.log" >&2; fail "build failed"; }
(cd "$pkgbuild" && cpack -G DEB -B "$work/out" >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log" >&2; fail "cpack failed"; }
tools=$(ls "$work"/out/velkor_*.deb)
dev=$(ls "$work"/out/libvelkor-dev_*.deb)
[[ "$(ls "$work"/out/*.deb | wc -l)" == 2 ]] || fail "packages: $(ls "$work"/out/*.deb)"

# Control fields: the tools depend on what they start and on versioned
# shared libraries; essential packages (tar, gzip, coreutils) are not named.
depends=$(dpkg-deb -f "$tools" Depends)
for d in gnupg file 'libpq5 (>= ' 'libc6 (>= ' 'libstdc++6 (>= '; do
    [[ ", $depends," == *", $d"* ]] || fail "velkor Depends lacks $d: $depends"
done
for d in tar gzip coreutils; do
    [[ ", $depends," != *", $d,"* && ", $depends," != *", $d ("* ]] || fail "velkor Depends names essential $d"
done
[[ "$(dpkg-deb -f "$dev" Depends)" == *libpq-dev* ]] || fail "libvelkor-dev does not depend on libpq-dev"
[[ "$(dpkg-deb -f "$tools" Maintainer)" != *root@* ]] || fail "maintainer is root"
[[ "$(dpkg-deb -f "$tools" Description | wc -l)" -gt 2 ]] || fail "no extended description"

# Contents: each file in its package, nothing test-only.
list() { dpkg-deb -c "$1" | awk '{ print $6 }' | sed 's|^\./|/|'; }
list "$tools" >"$work/tools.lst"
list "$dev" >"$work/dev.lst"
for f in /usr/sbin/stepgate /usr/sbin/sealkit /usr/share/man/man8/stepgate.8.gz /usr/share/man/man8/sealkit.8.gz \
    /usr/share/doc/velkor/copyright /usr/share/doc/velkor/changelog.Debian.gz; do
    grep -qx "$f" "$work/tools.lst" || fail "velkor lacks $f"
done
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
for f in /usr/include/velkor/common_util.h /usr/include/velkor/velkor_version.h \
    "/usr/lib/$multiarch/libvelkor.a" "/usr/lib/$multiarch/pkgconfig/velkor.pc" \
    "/usr/lib/$multiarch/cmake/velkor/velkorConfig.cmake" /usr/share/velkor/schema.sql \
    /usr/share/man/man5/velkor-files.5.gz /usr/share/man/man7/velkor-schema.7.gz \
    /usr/share/doc/libvelkor-dev/html/index.html /usr/share/doc/libvelkor-dev/copyright \
    /usr/share/doc/libvelkor-dev/changelog.Debian.gz; do
    grep -qx "$f" "$work/dev.lst" || fail "libvelkor-dev lacks $f"
done
! grep -q '/usr/include\|\.a$' "$work/tools.lst" || fail "development files in velkor"
! grep -q '/sbin/' "$work/dev.lst" || fail "programs in libvelkor-dev"
! grep -q 'qx_dec\|/tests/\|\.[1-8]$' "$work/tools.lst" "$work/dev.lst" || fail "test-only or uncompressed files packaged"

# The programs: stripped, their debugging information kept by build id
# beside the packages, built with the hardening flags.
mkdir -p "$work/x"
dpkg-deb -x "$tools" "$work/x"
for p in stepgate sealkit; do
    bin=$work/x/usr/sbin/$p
    [[ "$(file -b "$bin")" == *", stripped"* ]] || fail "$p is not stripped"
    id=$(readelf -n "$bin" | sed -n 's/.*Build ID: \([0-9a-f]*\)/\1/p')
    dbg=$work/out/debug/usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug
    [[ -n "$id" && -s "$dbg" ]] || fail "$p: no debugging information for build id '$id'"
    grep -q '\.debug_info .*PROGBITS' <<<"$(readelf -SW "$dbg")" || fail "$p: $dbg holds no debugging information"
    # (whole outputs first: grep -q would cut a pipe under pipefail)
    hdr=$(readelf -hlW "$bin" 2>/dev/null)
    dyn=$(readelf -dW "$bin")
    syms=$(readelf -W --dyn-syms "$bin")
    grep -q 'Type: *DYN' <<<"$hdr" || fail "$p is not PIE"
    grep -q GNU_RELRO <<<"$hdr" || fail "$p has no RELRO"
    grep -q 'FLAGS.*BIND_NOW' <<<"$dyn" || fail "$p is not linked -z now"
    grep -q ' __[a-z_]*_chk@' <<<"$syms" || fail "$p calls no fortified function"
    grep -q ' __stack_chk_fail@' <<<"$syms" || fail "$p has no stack protector"
done
mkdir -p "$work/d"
dpkg-deb -x "$dev" "$work/d"
! grep -q '\.debug_info' <<<"$(readelf -SW "$work/d/usr/lib/$multiarch/libvelkor.a")" || fail "libvelkor.a keeps debugging sections"

# lintian at its most pedantic: no error and no warning. The only overrides
# are the ones the packages carry (each with its reason), and lintian must
# see them used.
lintian --display-level '>=pedantic' --show-overrides "$tools" "$dev" >"$work/lintian.txt" 2>&1 || true
# (N: lines are the overrides' own comments)
grep -v '^running with root privileges\|^N: ' "$work/lintian.txt" >"$work/lintian.tags" || true
if grep -q '^[EW]:' "$work/lintian.tags"; then
    cat "$work/lintian.tags" >&2
    fail "lintian reports errors or warnings"
fi
for p in velkor libvelkor-dev; do
    grep -q "^O: $p: initial-upload-closes-no-bugs" "$work/lintian.tags" || fail "override of $p not used: $(cat "$work/lintian.tags")"
done
[[ -z "$(grep -v '^O: ' "$work/lintian.tags" || true)" ]] || { cat "$work/lintian.tags" >&2; fail "lintian reports tags"; }

# Installation. The tools alone need nothing of the -dev package.
dpkg -i "$tools" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log" >&2; fail "dpkg -i velkor failed"; }
dpkg -i "$dev" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log" >&2; fail "dpkg -i libvelkor-dev failed"; }
for p in velkor libvelkor-dev; do
    [[ "$(dpkg-query -W -f='${Status}' "$p")" == "install ok installed" ]] || fail "$p not installed"
done
cmp -s /usr/share/velkor/schema.sql "$src/share/schema.sql" || fail "installed schema differs from share/schema.sql"

# The packaged stepgate installs an image made of the packaged programs.
[[ -x /usr/sbin/stepgate && -x /usr/sbin/sealkit ]] || fail "programs not in /usr/sbin"
img=$work/img
mkdir -p "$img" /data /home/syslog/cli/config
cp /usr/sbin/stepgate "$img/stepgate.sbin"
cp /usr/sbin/sealkit "$img/sealkit.sbin"
(cd "$img" && md5sum stepgate.sbin sealkit.sbin >image.qx.md5)
tar czf /data/velkor-9.8.7.img -C "$img" stepgate.sbin sealkit.sbin image.qx.md5
sum=$(md5sum </data/velkor-9.8.7.img)
out=$(cd / && stepgate -v 9.8.7 -p /data 2>"$work/stepgate.err") || true
[[ "$out" == 0 ]] || { cat "$work/stepgate.err" >&2; fail "stepgate printed '$out'"; }
[[ "$(readlink /home/syslog/cli/config/start-point.img)" == velkor-9.8.7.img ]] || fail "boot link not moved"
[[ "$(md5sum </home/syslog/cli/config/velkor-9.8.7.img)" == "$sum" ]] || fail "image not stored whole"
[[ ! -e /data/velkor-9.8.7.img ]] || fail "source image not removed"
set +e
stepgate >/dev/null 2>&1
status=$?
set -e
[[ $status -eq 6 ]] || fail "stepgate without arguments: status $status"

# The consumer programs against the installed files, found on the default paths.
"$src/tests/install/consumer.sh" /usr || fail "consumer programs fail against the packages"
for page in stepgate:8 sealkit:8 velkor-files:5 velkor-schema:7; do
    want=/usr/share/man/man${page#*:}/${page%:*}.${page#*:}.gz
    [[ "$(man -w "${page#*:}" "${page%:*}")" == "$want" ]] || fail "man ${page%:*}: $(man -w "${page#*:}" "${page%:*}")"
done

# Removal leaves nothing behind.
dpkg --purge libvelkor-dev velkor >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log" >&2; fail "dpkg --purge failed"; }
for f in $(cat "$work/tools.lst" "$work/dev.lst"); do
    [[ -d "$f" || ! -e "$f" ]] || fail "$f left after dpkg --purge"
done
[[ ! -e /usr/include/velkor && ! -e /usr/share/doc/libvelkor-dev && ! -e /usr/share/velkor ]] ||
    fail "directories left after dpkg --purge"
echo "packages ok: $tools $dev"
