#!/bin/bash
# Deployment demo, run inside the sandbox by scripts/demo.sh:
#   tests/sandbox/vsandbox scripts/demo_deploy.sh BUILD_DIR
# Starts a throwaway PostgreSQL, makes a package with the freshly built sealkit
# from a tar of files under /home/syslog (tmpfs here), puts it and the cipher
# tool into the download directory, runs stepgate -d and shows the rows written.
set -euo pipefail
build=${1:?usage: demo_deploy.sh BUILD_DIR}
if [[ "${VK_SANDBOX:-}" != 1 ]]; then
    echo "demo_deploy.sh: run it inside tests/sandbox/vsandbox" >&2
    exit 2
fi

# -- database: a cluster of its own on the sandbox's socket directory
bindir=$(ls -d /usr/lib/postgresql/*/bin | sort -V | tail -1)
data=/var/lib/vk-postgres/demo
mkdir -p /var/run/postgresql /var/lib/vk-postgres
chown postgres:postgres /var/run/postgresql /var/lib/vk-postgres
runuser -u postgres -- "$bindir/initdb" -D "$data" -U postgres -E UTF8 --locale=C --no-sync \
    --auth-local=trust --auth-host=scram-sha-256 >/dev/null
cat >>"$data/postgresql.conf" <<'EOF'
port = 5432
unix_socket_directories = '/var/run/postgresql'
listen_addresses = '127.0.0.1'
fsync = off
EOF
runuser -u postgres -- "$bindir/pg_ctl" -D "$data" -w -l /var/lib/vk-postgres/demo.log start >/dev/null
trap 'runuser -u postgres -- "$bindir/pg_ctl" -D "$data" -w -m fast stop >/dev/null 2>&1 || true' EXIT
db_password=$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')
psql -X -q -h /var/run/postgresql -U postgres -d postgres -v ON_ERROR_STOP=1 \
    -c "CREATE ROLE syslog LOGIN PASSWORD '$db_password'" -c "CREATE DATABASE velkor OWNER syslog"
q() { psql -X -q -A -t -h /var/run/postgresql -U syslog -d velkor -v ON_ERROR_STOP=1 -c "$1"; }
q "CREATE TABLE conf_machine (seqno int4, firmware text)"
q "CREATE TABLE conf_code_text (code varchar(64), name varchar(64), value text)"
q "INSERT INTO conf_machine VALUES (7, '7.2.04 (20240129-2204)'), (8, '7.2.04 (20240129-2204)')"
install -m 0600 /dev/null /home/syslog/config/db_password
printf '%s\n' "$db_password" >/home/syslog/config/db_password
echo 127.0.0.1 >/home/syslog/config/db.cfg

# -- the appliance: identity, installed version, management interface, request flag
echo 7 >/home/syslog/config/serial_no.dat
rm -rf /home/syslog/signature
printf 'VERSION=7.2.04\nBUILD TIME=20240129-2204\n' >/home/syslog/signature
ip link add eth0 type veth peer name eth0-p
ip link set eth0-p up
ip addr add 127.40.0.1/24 dev eth0
ip link set eth0 up
touch /home/syslog/config/save_image_sys
# The passphrase setting (10 characters, letters and digits alternating), made up for this run.
letters=abcdefghijklmnopqrstuvwxyz
passphrase=""
for _ in 1 2 3 4 5; do
    passphrase+=${letters:RANDOM%26:1}$((RANDOM % 10))
done
install -m 0600 /dev/null /home/syslog/config/image_passphrase
printf '%s\n' "$passphrase" >/home/syslog/config/image_passphrase

# -- the download: package and cipher tool
work=$(mktemp -d)
mkdir -p "$work/home/syslog/www"
printf '# image signature\nVERSION=7.3.01\nBUILD TIME=20250301-1200\n' >"$work/home/syslog/signature"
echo "deployed by the demo" >"$work/home/syslog/www/demo.txt"
tar czf "$work/image.tar.gz" -C "$work" home
"$build/sealkit" -a 1 -s "$work/image.tar.gz" -d /var/lib/download/image.qx
install -o root -m 0755 "$build/sealkit" /var/lib/download/sealkit.sbin
rm -rf "$work"
echo "-- download directory before: $(ls /var/lib/download | tr '\n' ' ')"
echo "-- package: $(file -b /var/lib/download/image.qx)"

echo "-- stepgate -d"
set +e
out=$("$build/stepgate" -d 2>/tmp/stepgate.err)
status=$?
set -e
echo "   standard output: $out   exit status: $status"
sed 's/^/   standard error: /' /tmp/stepgate.err
if grep -q '/sbin/ifup: not found' /tmp/stepgate.err; then
    # Debian without ifupdown has no /sbin/ifup; the step's result does not
    # count, and eth0 is already up in the sandbox.
    echo "   (this machine has no /sbin/ifup, the appliance's interface tool: the shell's message is"
    echo "    expected here, and the deployment goes on, since that step's result does not count)"
fi
echo "-- download directory after: [$(ls /var/lib/download | tr '\n' ' ')]"
echo "-- unpacked: /home/syslog/www/demo.txt: $(cat /home/syslog/www/demo.txt)"
echo "-- conf_machine (seqno | firmware):"
q "SELECT seqno, firmware FROM conf_machine ORDER BY seqno" | sed 's/^/   /'
echo "-- conf_code_text (code | name | value):"
q "SELECT code, name, value FROM conf_code_text" | sed 's/^/   /'
echo "-- request flag save_image_sys: $([[ -e /home/syslog/config/save_image_sys ]] && echo still there || echo removed)"
[[ "$out" == 0 && $status -eq 0 ]]
