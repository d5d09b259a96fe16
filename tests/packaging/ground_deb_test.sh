#!/bin/sh
# The ground's package, morvane-ground: built twice from the sources (the same bytes
# both times), its files, its control fields, the files against the sources, its bill
# of materials (the schema, the package, every file's checksum), and lintian with no
# error and no warning.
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
-rw-r--r-- root/root ./usr/share/doc/morvane-ground/morvane-ground.cdx.json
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

# The bill: valid against the vendored CycloneDX schemas, naming this package and
# commit, with the checksum of every other installed file and no component else.
python3 - "$SOURCE_DIR/tests/packaging" "$root" "$VERSION" "$(git -c safe.directory="$SOURCE_DIR" -C "$SOURCE_DIR" rev-parse HEAD)" <<'PY' ||
import hashlib, json, os, sys
here, root, version, commit = sys.argv[1:5]
sys.path.insert(0, here)
import bom_check
bill = "usr/share/doc/morvane-ground/morvane-ground.cdx.json"
with open(os.path.join(root, bill), encoding="utf-8") as f:
    bom = json.load(f)
bom_check.validate(bom, os.path.join(here, "cyclonedx"))
me = bom["metadata"]["component"]
if (me["name"], me["version"], me["pedigree"]["commits"][0]["uid"]) != ("morvane-ground", version, commit):
    bom_check.error(f"the bill names {me['name']} {me['version']} at {me['pedigree']['commits'][0]['uid']}")
files = {}
for top, _, names in os.walk(os.path.join(root, "usr")):
    for n in names:
        path = os.path.join(top, n)
        files["/" + os.path.relpath(path, root)] = hashlib.sha256(open(path, "rb").read()).hexdigest()
del files["/" + bill]
listed = {c["name"]: c["hashes"][0]["content"] for c in bom["components"] if c["type"] == "file"}
if listed != files:
    bom_check.error(f"the bill's files differ from the package's: {sorted(set(listed.items()) ^ set(files.items()))}")
if any(c["type"] != "file" for c in bom["components"]):
    bom_check.error("the bill lists more than the package's files")
for e in bom_check.errors:
    print("FAIL:", e, file=sys.stderr)
sys.exit(1 if bom_check.errors else 0)
PY
  fail "the bill of materials"

lintian --fail-on error,warning "$deb" >"$scratch/lintian.log" 2>&1 ||
  { cat "$scratch/lintian.log" >&2; fail "lintian"; }
echo "morvane-ground_${VERSION}_all.deb: $(stat -c %s "$deb") bytes, $(wc -l <"$scratch/files.actual") files"
