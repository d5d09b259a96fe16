#!/bin/sh
# The ground's package, morvane-ground: built twice from the sources (the same bytes
# both times), its files, its control fields, the files against the sources, and
# lintian with no error and no warning.
#
#   ground_deb_test.sh SOURCE_DIR VERSION
SOURCE_DIR=$1
VERSION=$2
. "$SOURCE_DIR/tests/packaging/lib.sh"

build() {
  cmake -DSOURCE_DIR="$SOURCE_DIR" -DOUT_DIR="$1" -DVERSION="$VERSION" \
    "-DMAINTAINER=morvane developers <morvane@users.noreply.invalid>" \
    -P "$SOURCE_DIR/packaging/ground/build-deb.cmake" >"$scratch/build.log" 2>&1 ||
    { cat "$scratch/build.log" >&2; fail "build-deb.cmake"; }
}
build "$scratch/one"
build "$scratch/two"
deb="$scratch/one/morvane-ground_${VERSION}_all.deb"
[ -f "$deb" ] || fail "no $deb"
cmp -s "$deb" "$scratch/two/morvane-ground_${VERSION}_all.deb" || fail "two builds differ"

dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $1, $2, $6 }' | sort >"$scratch/files.actual"
sort >"$scratch/files.expected" <<LIST
-rw-r--r-- root/root ./usr/share/doc/morvane-ground/changelog.gz
-rw-r--r-- root/root ./usr/share/doc/morvane-ground/copyright
-rw-r--r-- root/root ./usr/share/doc/morvane-ground/fleet-board.png
-rw-r--r-- root/root ./usr/share/doc/morvane-ground/fleet.md
-rw-r--r-- root/root ./usr/share/morvane-ground/alertmanager.yml
-rw-r--r-- root/root ./usr/share/morvane-ground/consoles/fleet-board.html
-rw-r--r-- root/root ./usr/share/morvane-ground/fleet-rules.yml
-rw-r--r-- root/root ./usr/share/morvane-ground/prometheus-central.yml
-rw-r--r-- root/root ./usr/share/morvane-ground/web-ground.yml
LIST
expect_same_file "files in the package" "$scratch/files.expected" "$scratch/files.actual"

expect_equal "Package" morvane-ground "$(dpkg-deb --field "$deb" Package)"
expect_equal "Version" "$VERSION" "$(dpkg-deb --field "$deb" Version)"
expect_equal "Architecture" all "$(dpkg-deb --field "$deb" Architecture)"
expect_equal "Recommends" "prometheus, prometheus-alertmanager" "$(dpkg-deb --field "$deb" Recommends)"

root="$scratch/root"
dpkg-deb -x "$deb" "$root"
for f in prometheus-central.yml web-ground.yml fleet-rules.yml alertmanager.yml; do
  expect_same_file "$f" "$SOURCE_DIR/packaging/fleet/$f" "$root/usr/share/morvane-ground/$f"
done
expect_same_file "board" "$SOURCE_DIR/packaging/fleet/fleet-board.html" \
  "$root/usr/share/morvane-ground/consoles/fleet-board.html"
expect_same_file "fleet guide" "$SOURCE_DIR/docs/fleet.md" "$root/usr/share/doc/morvane-ground/fleet.md"
# The guide's picture is beside it.
grep -q '(fleet-board.png)' "$root/usr/share/doc/morvane-ground/fleet.md" || fail "the guide shows no board"

lintian --fail-on error,warning "$deb" >"$scratch/lintian.log" 2>&1 ||
  { cat "$scratch/lintian.log" >&2; fail "lintian"; }
echo "morvane-ground_${VERSION}_all.deb: $(stat -c %s "$deb") bytes, $(wc -l <"$scratch/files.actual") files"
