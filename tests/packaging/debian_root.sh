#!/bin/sh
# Makes, or reuses, a minimal Debian root in which the package is tried under a real
# systemd (systemd_test.sh boots it with systemd-nspawn). debootstrap fetches it from
# the mirror that this machine's apt uses, for this machine's release; the root is
# kept and reused as long as its release and package list stay the same.
#
#   debian_root.sh ROOT
# Needs root, debootstrap and the apt sources of a Debian machine.
set -eu
root=$1

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# systemd as PID 1, and what the checks use: ip (multicast route on loopback), curl,
# systemd-analyze (in systemd). netbase is the package's Recommends and libpcap0.8
# (morvane-send's recordings) the Depends that minbase lacks, so that installing the
# .deb needs nothing from the network.
packages="systemd,systemd-sysv,dbus,iproute2,curl,netbase,libpcap0.8"

[ "$(id -u)" -eq 0 ] || fail "debian_root.sh must run as root (debootstrap)"
command -v debootstrap >/dev/null || fail "debootstrap is not installed (scripts/deps with MORVANE_EXTRA_PACKAGES=debootstrap)"
. /etc/os-release
suite=${VERSION_CODENAME:-}
[ -n "$suite" ] || fail "no VERSION_CODENAME in /etc/os-release"

# The first mirror that apt uses for this release's main suite: deb822 .sources
# stanzas (URIs:/Suites:) or one-line "deb URL SUITE ..." entries.
mirror() {
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    awk -v suite="$suite" '
      function flush() { if (deb && uri != "" && (" " suites " ") ~ (" " suite " ")) { print uri; found = 1; exit } }
      /^[ \t]*$/ { flush(); deb = 0; uri = ""; suites = ""; next }
      /^Types:/ { deb = ($0 ~ /[ \t]deb([ \t]|$)/) }
      /^URIs:/ { uri = $2 }
      /^Suites:/ { sub(/^Suites:[ \t]*/, ""); suites = $0 }
      END { if (!found) flush() }' "$f"
  done
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] || continue
    sed 's/\[[^]]*\]//' "$f" | awk -v suite="$suite" '$1 == "deb" && $3 == suite { print $2 }'
  done
}
url=$(mirror | head -n 1)
[ -n "$url" ] || fail "no apt source for $suite in /etc/apt/sources.list*"

stamp="$suite $url $packages"
if [ -f "$root/.morvane-root" ] && [ "$(cat "$root/.morvane-root")" = "$stamp" ]; then
  exit 0
fi

# Built beside the root and moved into place when complete, so that an interrupted
# run leaves no half root behind.
parent=$(dirname "$root")
mkdir -p "$parent"
new="$root.new"
rm -rf "$new" "$root"
echo "debian_root.sh: debootstrap $suite from $url into $root" >&2
debootstrap --variant=minbase --include="$packages" "$suite" "$new" "$url" >"$parent/debootstrap.log" 2>&1 ||
  { tail -n 30 "$parent/debootstrap.log" >&2; fail "debootstrap (log: $parent/debootstrap.log)"; }
# Neither apt caches nor a machine id: every boot makes a fresh one.
rm -rf "$new/var/cache/apt/archives/"*.deb "$new/var/lib/apt/lists/"*_Packages
: >"$new/etc/machine-id"
echo "$stamp" >"$new/.morvane-root"
mv "$new" "$root"
