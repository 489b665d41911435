#!/bin/bash
# The Debian package: built by cpack from the build tree, installed with dpkg
# over the sandbox's root, then used as an administrator and a programmer
# would: an image installed with the packaged stepgate, a C program linked
# with plain pkg-config, the manual pages found by man; then removed.
#   package_deb.sh BUILD_DIR [EXTRA_CFLAGS]      (inside the sandbox)
set -euo pipefail
build=$1
probe_flags=${2:-}
fail() { echo "package_deb: $*" >&2; exit 1; }
[[ "${VK_SANDBOX:-}" == 1 ]] || fail "run it inside tests/sandbox/vsandbox"
work=$(mktemp -d /tmp/vk-deb.XXXXXX)

(cd "$build" && cpack -G DEB -B "$work/out" >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log" >&2; fail "cpack failed"; }
deb=$(ls "$work"/out/velkor_*.deb)
depends=$(dpkg-deb -f "$deb" Depends)
for d in libpq5 gnupg tar file coreutils; do
    grep -Eq "(^|, )$d(,|$| )" <<<"$depends" || fail "Depends lacks $d: $depends"
done
dpkg-deb -c "$deb" | grep -q '/usr/share/man/man8/stepgate\.8' || fail "no stepgate(8) in the package"
! dpkg-deb -c "$deb" | grep -q 'qx_dec\|/tests/' || fail "test-only files in the package"

dpkg -i "$deb" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log" >&2; fail "dpkg -i failed"; }
dpkg -s velkor | grep -q '^Status: install ok installed' || fail "velkor not installed"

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

# A C program against the installed package, found on the default paths.
cat >"$work/probe.c" <<'C'
#include <stdio.h>
#include <velkor/common_util.h>
#include <velkor/velkor_version.h>
int main(void)
{
    char out[8];
    printf("%s %d\n", VELKOR_VERSION, base64("ab", out, 2));
    return get_filesize("/usr/sbin/stepgate") > 0 ? 0 : 1;
}
C
# shellcheck disable=SC2046
cc -std=c11 -Wall -Wextra -Werror $probe_flags -o "$work/probe" "$work/probe.c" $(pkg-config --cflags --libs velkor) ||
    fail "C program does not link from the package"
"$work/probe" >/dev/null || fail "C program from the package fails"
[[ "$(man -w stepgate)" == /usr/share/man/man8/stepgate.8* ]] || fail "man stepgate: $(man -w stepgate)"
[[ "$(man -w sealkit)" == /usr/share/man/man1/sealkit.1* ]] || fail "man sealkit: $(man -w sealkit)"

dpkg -r velkor >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log" >&2; fail "dpkg -r failed"; }
[[ ! -e /usr/sbin/stepgate && ! -e /usr/include/velkor/common_util.h ]] || fail "files left after dpkg -r"
echo "package ok: $deb"
