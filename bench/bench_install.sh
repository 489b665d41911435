#!/bin/bash
# Installing a 200 MiB image with stepgate against the same external steps run
# bare one after the other (tar xzf, file twice, md5sum -c, cp, ln -sf).
# Median of several runs each; prints both medians and their ratio.
#   bench/bench_install.sh BUILD_DIR [RUNS] [MiB] [signed]
# With "signed", a verification key is configured and the image carries a
# detached signature; the bare steps then include a bare gpgv of the image.
# Runs itself inside the sandbox (tests/sandbox/vsandbox); must run as root.
set -euo pipefail
build=$(cd "${1:?usage: bench_install.sh BUILD_DIR [RUNS] [MiB]}" && pwd)
runs=${2:-7}
mib=${3:-200}
signed=${4:-}
src=$(cd "$(dirname "$0")/.." && pwd)
if [[ "${VK_SANDBOX:-}" != 1 ]]; then
    VK_BINARY_DIR="$build" exec "$src/tests/sandbox/vsandbox" "$src/bench/bench_install.sh" "$build" "$runs" "$mib" "$signed"
fi

cfg=/home/syslog/cli/config
scratch=/var/log/tmp
v=9.0.0
name=velkor-$v.img
master=/data/master.img

work=$(mktemp -d)
cp "$build/stepgate" "$work/stepgate.sbin"
cp "$build/qx_dec.sbin" "$work/sealkit.sbin"
head -c $((mib * 1024 * 1024)) /dev/urandom > "$work/payload"
(cd "$work" && md5sum stepgate.sbin sealkit.sbin payload > image.qx.md5)
mkdir -p /data "$cfg"
tar czf "$master" -C "$work" stepgate.sbin sealkit.sbin payload image.qx.md5
rm -rf "$work"
for old in 1.0.0 2.0.0 3.0.0; do echo "stored $old" > "$cfg/velkor-$old.img"; done
ln -sfn velkor-3.0.0.img "$cfg/start-point.img"
keys=/tmp/bench-keys
if [[ "$signed" == signed ]]; then
    rm -rf "$keys"
    mkdir -m 700 "$keys"
    gpg --homedir "$keys" --batch --passphrase '' --quick-gen-key 'Bench <bench@build>' ed25519 sign 0 2>/dev/null
    gpg --homedir "$keys" --batch --export > "$keys/pub.gpg"
    install -m 0644 "$keys/pub.gpg" /home/syslog/config/image_signing_keys
    gpg --homedir "$keys" --batch --detach-sign -o "$master.sig" "$master"
    gpgconf --homedir "$keys" --kill gpg-agent
fi
echo "image: $(stat -c %s "$master") bytes, $runs runs each${signed:+, signed}"

now() { date +%s.%N; }
median() { sort -g | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }

tool=()
bare=()
for ((i = 0; i < runs; i++)); do
    # stepgate removes the source at the end: give it a fresh name of the same data.
    ln -f "$master" "/data/$name"
    [[ "$signed" == signed ]] && ln -f "$master.sig" "/data/$name.sig"
    sync
    t0=$(now)
    out=$("$build/stepgate" -v "$v" -p /data 2>/dev/null)
    t1=$(now)
    [[ "$out" == 0 ]] || { echo "stepgate run $i gave outcome $out" >&2; exit 1; }
    tool+=("$(awk -v a="$t0" -v b="$t1" 'BEGIN {print b - a}')")

    ln -f "$master" "/data/$name"
    rm -rf "${scratch:?}"/*
    sync
    t0=$(now)
    if [[ "$signed" == signed ]]; then
        gpgv --homedir "$keys" --keyring "$keys/pub.gpg" "$master.sig" "/data/$name" 2>/dev/null
    fi
    tar xzf "/data/$name" -C "$scratch"
    (cd "$scratch" && file stepgate.sbin >/dev/null && file sealkit.sbin >/dev/null && md5sum -c image.qx.md5 >/dev/null)
    cp "/data/$name" "$cfg/$name"
    ln -sf "$name" "$cfg/start-point.img"
    t1=$(now)
    bare+=("$(awk -v a="$t0" -v b="$t1" 'BEGIN {print b - a}')")
    rm -rf "${scratch:?}"/*
done
mt=$(printf '%s\n' "${tool[@]}" | median)
mb=$(printf '%s\n' "${bare[@]}" | median)
echo "stepgate runs (s): ${tool[*]}"
echo "bare steps   (s): ${bare[*]}"
printf 'median stepgate %.3f s, median bare %.3f s, ratio %.3f\n' "$mt" "$mb" "$(awk -v a="$mt" -v b="$mb" 'BEGIN {print a / b}')"
