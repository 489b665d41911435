#!/bin/bash
# Installation demo, run inside the sandbox by scripts/demo.sh:
#   tests/sandbox/vsandbox scripts/demo_install.sh BUILD_DIR
# Packs an image from the freshly built programs, stores a few older images,
# installs the new one with stepgate and shows what changed.
set -euo pipefail
build=${1:?usage: demo_install.sh BUILD_DIR}
if [[ "${VK_SANDBOX:-}" != 1 ]]; then
    echo "demo_install.sh: run it inside tests/sandbox/vsandbox" >&2
    exit 2
fi
cfg=/home/syslog/cli/config
version=7.2.04

work=$(mktemp -d)
cp "$build/stepgate" "$work/stepgate.sbin"
cp "$build/sealkit" "$work/sealkit.sbin"
(cd "$work" && md5sum stepgate.sbin sealkit.sbin > image.qx.md5)
mkdir -p /data
tar czf "/data/velkor-$version.img" -C "$work" stepgate.sbin sealkit.sbin image.qx.md5
rm -rf "$work"

mkdir -p "$cfg"
for v in 1.2.0 1.10.0 1.9.9 2.0.0 0.9.1; do
    cp "/data/velkor-$version.img" "$cfg/velkor-$v.img"
done
ln -sfn velkor-2.0.0.img "$cfg/start-point.img"

show_catalogue() {
    echo "-- catalogue $1:"
    local f
    for f in $(ls "$cfg" | sort -rV); do
        if [[ -L "$cfg/$f" ]]; then
            echo "    $f -> $(readlink "$cfg/$f")"
        else
            echo "    $f ($(stat -c %s "$cfg/$f") bytes)"
        fi
    done
}

show_catalogue "before"
echo "-- stepgate -v $version -p /data"
set +e
out=$("$build/stepgate" -v "$version" -p /data 2>/tmp/stepgate.err)
status=$?
set -e
echo "   standard output: $out   exit status: $status"
sed 's/^/   standard error: /' /tmp/stepgate.err
show_catalogue "after"
echo "-- boot link: start-point.img -> $(readlink "$cfg/start-point.img")"
echo "-- source image /data/velkor-$version.img: $([[ -e /data/velkor-$version.img ]] && echo still there || echo removed)"
echo "-- debug log /var/log/debug/velkor6.log:"
sed 's/^/   /' /var/log/debug/velkor6.log
[[ "$out" == 0 && $status -eq 0 ]]
