#!/bin/sh
# The package under a real systemd: a minimal Debian root (made once by
# debian_root.sh, then reused) is booted with systemd-nspawn, always with a private
# network (loopback only, so the multicast group and its membership reports stay in
# the container), and systemd_checks.sh installs the freshly built package there and
# checks start, readiness, journal, HTTP, a frame, stop, a configuration error and its
# fix, restarts, the watchdog, systemd-analyze security and the purge. The container's
# changes go to a throw-away overlay; the root stays as it was.
#
#   systemd_test.sh SOURCE_DIR BUILD_DIR VERSION ROOT
# Needs root, systemd-nspawn (systemd-container) and debootstrap: it fails, saying
# what is missing, where it cannot run.
SOURCE_DIR=$1
BUILD_DIR=$2
VERSION=$3
root=$4
. "$SOURCE_DIR/tests/packaging/lib.sh"

[ "$(id -u)" -eq 0 ] || fail "must run as root (debootstrap and systemd-nspawn)"
command -v systemd-nspawn >/dev/null || fail "systemd-nspawn is not installed (package systemd-container)"
command -v flock >/dev/null || fail "flock is not installed (package util-linux)"

# One runner makes the root at a time; the others wait and reuse it.
mkdir -p "$(dirname "$root")"
flock "$root.lock" sh "$SOURCE_DIR/tests/packaging/debian_root.sh" "$root" || fail "no Debian root at $root"

arch=$(dpkg --print-architecture)
deb="morvane_${VERSION}_${arch}.deb"
(cd "$BUILD_DIR" && cpack -G DEB -B "$scratch/pkg" >"$scratch/cpack.log" 2>&1) ||
  { cat "$scratch/cpack.log" >&2; fail "cpack -G DEB"; }

# What the container sees: the package and the checks (read-only), a folder for the
# result, and the unit that runs the checks once the system is up and then powers off.
mkdir -p "$scratch/in" "$scratch/out"
cp "$scratch/pkg/$deb" "$SOURCE_DIR/tests/packaging/systemd_checks.sh" "$scratch/in/"
cat >"$scratch/morvane-checks.service" <<EOF
[Unit]
Description=morvane package checks
After=multi-user.target
SuccessAction=poweroff
FailureAction=poweroff

[Service]
Type=exec
ExecStart=/bin/sh -c 'sh /morvane-test/systemd_checks.sh /morvane-test/$deb >/morvane-out/log 2>&1'
RuntimeMaxSec=300
EOF

started=$(date +%s)
timeout 420 systemd-nspawn --quiet --boot --private-network --register=no --keep-unit \
  --volatile=overlay --directory="$root" --machine="morvane-test-$$" \
  --bind-ro="$scratch/in:/morvane-test" --bind="$scratch/out:/morvane-out" \
  --bind-ro="$scratch/morvane-checks.service:/etc/systemd/system/morvane-checks.service" \
  systemd.wants=morvane-checks.service >"$scratch/console.log" 2>&1 </dev/null
rc=$?
cat "$scratch/out/log" 2>/dev/null
if [ "$(tail -n 1 "$scratch/out/log" 2>/dev/null)" != ok ]; then
  echo "-- container console (systemd-nspawn exit status $rc):" >&2
  tail -n 40 "$scratch/console.log" >&2
  fail "the checks under systemd did not pass"
fi
echo "ok: under systemd in $(($(date +%s) - started)) s"
