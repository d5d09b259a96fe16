#!/bin/sh
# The Debian package: cpack builds it from this build directory; its file list,
# control fields, conffile and maintainer scripts are checked, it is unpacked into a
# scratch root, the unit is verified there by systemd-analyze, the packaged programs
# and man pages are tried out, every shared library that the programs need is a
# declared dependency, and lintian finds no error and no warning. With CI=true, as
# root, it is also installed with dpkg -i and purged again.
#
#   deb_test.sh SOURCE_DIR BUILD_DIR VERSION MULTIARCH ARCH
SOURCE_DIR=$1
BUILD_DIR=$2
VERSION=$3
MULTIARCH=$4
ARCH=$5
. "$SOURCE_DIR/tests/packaging/lib.sh"

deb="$scratch/pkg/morvane_${VERSION}_${ARCH}.deb"

(cd "$BUILD_DIR" && cpack -G DEB -B "$scratch/pkg" >"$scratch/cpack.log" 2>&1) ||
  { cat "$scratch/cpack.log" >&2; fail "cpack -G DEB"; }
[ -f "$deb" ] || { ls -l "$scratch/pkg" >&2; fail "no $deb"; }

# 1. Files: mode, owner and path of everything that is not a folder.
dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $1, $2, $6 }' >"$scratch/files.actual"
sort >"$scratch/files.expected" <<EOF
-rw-r--r-- root/root ./etc/default/morvane
-rw-r--r-- root/root ./lib/systemd/system/morvane.service
-rwxr-xr-x root/root ./usr/bin/morvane-send
-rw-r--r-- root/root ./usr/lib/$MULTIARCH/wireshark/plugins/morvane.lua
-rwxr-xr-x root/root ./usr/sbin/morvane
-rw-r--r-- root/root ./usr/share/doc/morvane/README.md
-rw-r--r-- root/root ./usr/share/doc/morvane/changelog.gz
-rw-r--r-- root/root ./usr/share/doc/morvane/copyright
-rw-r--r-- root/root ./usr/share/doc/morvane/morvane.cdx.json
-rw-r--r-- root/root ./usr/share/doc/morvane/examples/prometheus-alerts.yml
-rw-r--r-- root/root ./usr/share/doc/morvane/examples/fleet/prometheus-agent.yml
-rw-r--r-- root/root ./usr/share/doc/morvane/fleet.md
-rw-r--r-- root/root ./usr/share/doc/morvane/operations.md
-rw-r--r-- root/root ./usr/share/man/man1/morvane-send.1.gz
-rw-r--r-- root/root ./usr/share/man/man8/morvane.8.gz
-rw-r--r-- root/root ./usr/share/morvane/openapi.json
-rw-r--r-- root/root ./usr/share/morvane/status-bits.schema.json
EOF
sort -o "$scratch/files.actual" "$scratch/files.actual"
expect_same_file "files in the package" "$scratch/files.expected" "$scratch/files.actual"

# 2. Control fields and control files.
expect_equal "Package" morvane "$(dpkg-deb --field "$deb" Package)"
expect_equal "Version" "$VERSION" "$(dpkg-deb --field "$deb" Version)"
expect_equal "Architecture" "$ARCH" "$(dpkg-deb --field "$deb" Architecture)"
expect_equal "Maintainer" "morvane developers <morvane@users.noreply.invalid>" \
  "$(dpkg-deb --field "$deb" Maintainer)"
expect_equal "Recommends" netbase "$(dpkg-deb --field "$deb" Recommends)"
depends=$(dpkg-deb --field "$deb" Depends)
mkdir -p "$scratch/control"
dpkg-deb --control "$deb" "$scratch/control"
expect_equal "conffiles" "/etc/default/morvane" "$(cat "$scratch/control/conffiles")"
for script in postinst prerm postrm; do
  [ -x "$scratch/control/$script" ] || fail "$script missing or not executable"
  sh -n "$scratch/control/$script" || fail "$script: syntax error"
done

# 3. Unpacked, the files are the sources.
root="$scratch/root"
dpkg-deb -x "$deb" "$root"
expect_same_file "unit" "$SOURCE_DIR/packaging/morvane.service" "$root/lib/systemd/system/morvane.service"
expect_same_file "environment file" "$SOURCE_DIR/packaging/morvane.default" "$root/etc/default/morvane"
expect_same_file "dissector" "$SOURCE_DIR/tools/wireshark/morvane.lua" \
  "$root/usr/lib/$MULTIARCH/wireshark/plugins/morvane.lua"
expect_same_file "operations guide" "$SOURCE_DIR/docs/operations.md" "$root/usr/share/doc/morvane/operations.md"
expect_same_file "example alert rules" "$SOURCE_DIR/packaging/prometheus-alerts.yml" \
  "$root/usr/share/doc/morvane/examples/prometheus-alerts.yml"
expect_same_file "fleet example prometheus-agent.yml" "$SOURCE_DIR/packaging/fleet/prometheus-agent.yml" \
  "$root/usr/share/doc/morvane/examples/fleet/prometheus-agent.yml"
# The operations guide links to it.
expect_same_file "fleet guide" "$SOURCE_DIR/docs/fleet.md" "$root/usr/share/doc/morvane/fleet.md"
expect_same_file "copyright" "$SOURCE_DIR/packaging/copyright" "$root/usr/share/doc/morvane/copyright"
# Written by the build from the field table (the service serves the same document).
expect_same_file "OpenAPI description" "$BUILD_DIR/share/openapi.json" "$root/usr/share/morvane/openapi.json"
expect_same_file "record schema" "$BUILD_DIR/share/status-bits.schema.json" \
  "$root/usr/share/morvane/status-bits.schema.json"
gzip -dc "$root/usr/share/doc/morvane/changelog.gz" >"$scratch/changelog" || fail "changelog.gz is no gzip file"
expect_same_file "changelog" "$SOURCE_DIR/packaging/changelog" "$scratch/changelog"
expect_equal "version of the latest changelog entry" "$VERSION" \
  "$(dpkg-parsechangelog -l "$scratch/changelog" -S Version)"
for page in man8/morvane.8 man1/morvane-send.1; do
  gzip -dc "$root/usr/share/man/$page.gz" >"$scratch/page" || fail "$page.gz is no gzip file"
  expect_same_file "man page $page" "$SOURCE_DIR/packaging/man/${page#*/}" "$scratch/page"
done

# 4. The environment file sets nothing: every variable is there, commented out (at its
#    default where it has one), and a shell that reads it has none of them set.
expect_equal "settings in /etc/default/morvane" \
  "#MORVANE_STATUS_BITS_UDP_ADDRESS=239.34.0.68:12068
#MORVANE_HTTP_PORT=9090
#MORVANE_METRICS_PORT=9190
#MORVANE_STATUS_BITS_STALE_AFTER=5s
#MORVANE_STATUS_BITS_UDP_INTERFACE=eth1
#MORVANE_STATUS_BITS_UDP_SOURCE=10.0.3.1,10.0.3.2" \
  "$(grep 'MORVANE_[A-Z_]*=' "$root/etc/default/morvane")"
expect_equal "variables set by /etc/default/morvane" "" \
  "$(env -i sh -c ". '$root/etc/default/morvane'; set" | grep '^MORVANE_' || true)"

# 5. The unit, with the packaged program and man page in place, passes
#    systemd-analyze verify without a single remark. The scratch root gets the host's
#    units (targets the unit refers to) beside it.
cp -Rn /lib/systemd/system/. "$root/lib/systemd/system/"
MANPATH="$root/usr/share/man" systemd-analyze verify --root="$root" morvane.service \
  >"$scratch/verify.out" 2>&1 || { cat "$scratch/verify.out" >&2; fail "systemd-analyze verify"; }
[ ! -s "$scratch/verify.out" ] || { cat "$scratch/verify.out" >&2; fail "systemd-analyze verify has remarks"; }

# 6. The packaged programs: stripped, runnable, and every shared library they need
#    comes from a package that Depends names.
for prog in usr/sbin/morvane usr/bin/morvane-send; do
  file -b "$root/$prog" | grep -q 'ELF.*, stripped' || fail "$prog is not a stripped ELF program"
  for lib in $(objdump -p "$root/$prog" | awk '$1 == "NEEDED" { print $2 }'); do
    # The library of this architecture: other architectures' copies (libc6-i386's
    # /lib32/libm.so.6) are no dependency of the package.
    pkg=$(dpkg -S "*/$MULTIARCH/$lib" 2>/dev/null | grep -v -e '-dev' -e '-dbg' | head -n 1 | cut -d: -f1)
    [ -n "$pkg" ] || fail "$prog needs $lib, which no installed package holds"
    echo "$depends" | tr ',' '\n' | grep -q "^ *$pkg (>= [^)]*)$" ||
      fail "$prog needs $lib from $pkg, which Depends ($depends) does not name with a version"
  done
done
"$root/usr/bin/morvane-send" --help >/dev/null || fail "morvane-send --help"
expect_equal "packaged morvane-send --decode" \
  "&{LifeB:42 ModeB:0 StationCode1:0" \
  "$("$root/usr/bin/morvane-send" --decode --hex 2A | head -n 1 | cut -c1-33)"

# 7. The man pages render without warnings.
for page in man8/morvane.8.gz man1/morvane-send.1.gz; do
  LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$root/usr/share/man/$page" \
    >"$scratch/rendered" 2>"$scratch/man.err" || fail "man -l $page"
  [ ! -s "$scratch/man.err" ] || { cat "$scratch/man.err" >&2; fail "man page $page has warnings"; }
  grep -q '^NAME' "$scratch/rendered" || fail "man page $page has no NAME section"
done

# The options that morvane-send(1) describes are those that morvane-send takes.
"$root/usr/bin/morvane-send" --help | grep -oE '^  --[a-z-]+' | tr -d ' ' | sort -u >"$scratch/options.help"
gzip -dc "$root/usr/share/man/man1/morvane-send.1.gz" | grep -E '^\.(TP|B|BI) ' -A1 |
  grep -oE '^\.BI? \\-\\-[a-z\\-]+' | sed 's/^\.BI* //; s/\\-/-/g' | sort -u >"$scratch/options.man"
expect_same_file "morvane-send options in its man page" "$scratch/options.help" "$scratch/options.man"

# 8. Debian's policy checker: no error, no warning.
lintian --fail-on error,warning --tag-display-limit 0 "$deb" >"$scratch/lintian.out" 2>&1 ||
  { grep -v '^running with root privileges' "$scratch/lintian.out" >&2; fail "lintian"; }

# 9. In CI, as root: a real installation and a purge, leaving the machine as it was.
#    Only a package of the machine's own architecture is installed.
if [ "${CI:-}" = true ] && [ "$(id -u)" -eq 0 ] && [ "$ARCH" = "$(dpkg --print-architecture)" ]; then
  if dpkg-query -W -f='${db:Status-Status}' morvane 2>/dev/null | grep -q .; then
    fail "a morvane package is already installed on this machine; not touching it"
  fi
  purge() { dpkg --purge morvane >/dev/null 2>&1; }
  cleanup_hooks="purge"
  dpkg -i "$deb" >"$scratch/dpkg.log" 2>&1 || { cat "$scratch/dpkg.log" >&2; fail "dpkg -i"; }
  expect_equal "status after dpkg -i" "install ok installed" "$(dpkg-query -W -f='${Status}' morvane)"
  expect_equal "installed conffile" \
    "/etc/default/morvane $(md5sum <"$SOURCE_DIR/packaging/morvane.default" | cut -d' ' -f1)" \
    "$(dpkg-query -W -f='${Conffiles}' morvane | sed 's/^ //')"
  /usr/bin/morvane-send --help >/dev/null || fail "installed morvane-send --help"
  [ -x /usr/sbin/morvane ] || fail "/usr/sbin/morvane not installed"
  dpkg --purge morvane >"$scratch/dpkg.log" 2>&1 || { cat "$scratch/dpkg.log" >&2; fail "dpkg --purge"; }
  cleanup_hooks=""
  for f in /usr/sbin/morvane /usr/bin/morvane-send /etc/default/morvane /lib/systemd/system/morvane.service \
    /var/lib/systemd/deb-systemd-helper-enabled/morvane.service.dsh-also; do
    [ ! -e "$f" ] || fail "$f left after dpkg --purge"
  done
  echo "ok: installed and purged"
fi
echo "ok: $deb"
