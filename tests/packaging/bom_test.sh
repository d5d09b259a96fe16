#!/bin/sh
# The package's bill of materials (/usr/share/doc/morvane/morvane.cdx.json and its
# copy beside the package): valid CycloneDX 1.5 by the vendored schemas, listing
# every library that the packaged programs need and Boost's Asio, every installed
# file with its checksum, and the project at this commit. A bill that lacks a needed
# library, or breaks the schema, fails the check.
#
#   bom_test.sh SOURCE_DIR BUILD_DIR VERSION MULTIARCH ARCH
SOURCE_DIR=$1
BUILD_DIR=$2
VERSION=$3
MULTIARCH=$4
ARCH=$5
. "$SOURCE_DIR/tests/packaging/lib.sh"

git="git -c safe.directory=$SOURCE_DIR -C $SOURCE_DIR"
commit=$($git rev-parse HEAD)
epoch=${SOURCE_DATE_EPOCH:-$($git log -1 --format=%ct)}

"$SOURCE_DIR/scripts/package" --arch "$ARCH" --output "$scratch/pkg" "$BUILD_DIR" \
  >"$scratch/package.log" 2>&1 || { cat "$scratch/package.log" >&2; fail "scripts/package"; }
deb="$scratch/pkg/morvane_${VERSION}_${ARCH}.deb"
dpkg-deb -x "$deb" "$scratch/root"
bom="$scratch/root/usr/share/doc/morvane/morvane.cdx.json"
[ -f "$bom" ] || fail "no bill of materials in the package"
expect_same_file "the bill beside the package" "$bom" "$scratch/pkg/morvane_${VERSION}_${ARCH}.cdx.json"

check() {
  /usr/bin/python3 "$SOURCE_DIR/tests/packaging/bom_check.py" "$1" "$SOURCE_DIR/tests/packaging/cyclonedx" \
    "$scratch/root" "$ARCH" "$MULTIARCH" "$VERSION" "$commit" "$epoch"
}
check "$bom" || fail "the bill of materials"

# The components, for the log.
/usr/bin/python3 - "$bom" <<'PY'
import json, sys
bom = json.load(open(sys.argv[1]))
for c in bom["components"]:
    if c["type"] == "library":
        uses = ",".join(p["value"] for p in c["properties"])
        print(f'{c["name"]} {c["version"]} [{c["licenses"][0]["license"]["name"]}] {uses}')
print(len([c for c in bom["components"] if c["type"] == "file"]), "files with SHA-256")
PY

# The service has the C++ runtime inside (no NEEDED libstdc++): the bill names the
# runtime's archive among what was linked in.
service_needs=$(objdump -p "$scratch/root/usr/sbin/morvane") || fail "objdump of the service"
if ! echo "$service_needs" | grep -q 'NEEDED *libstdc++'; then
  /usr/bin/python3 - "$bom" <<'PY' || fail "the service links the C++ runtime in, and the bill does not say so"
import json, sys
bom = json.load(open(sys.argv[1]))
static = [c["name"] for c in bom["components"] if c["name"].startswith("libstdc++-")
          and any(p["name"] == "morvane:use" and p["value"] == "static" for p in c.get("properties", []))]
sys.exit(0 if static else 1)
PY
fi

# The check fails a bill without the C library's package, and one that breaks the schema.
/usr/bin/python3 - "$bom" "$scratch/no-libc.json" "$scratch/bad-schema.json" <<'PY'
import json, sys
bom = json.load(open(sys.argv[1]))
lacking = dict(bom, components=[c for c in bom["components"] if c["name"] != "libc6"])
lacking["dependencies"] = []
json.dump(lacking, open(sys.argv[2], "w"))
broken = dict(bom, specVersion="1.5")
broken["components"] = [dict(c, type="library-ish") if i == 0 else c for i, c in enumerate(bom["components"])]
json.dump(broken, open(sys.argv[3], "w"))
PY
check "$scratch/no-libc.json" 2>"$scratch/no-libc.err" && fail "a bill without libc6 passes the check"
grep -q 'needs libc.so.6 from libc6, which the bill does not list' "$scratch/no-libc.err" ||
  { cat "$scratch/no-libc.err" >&2; fail "the check does not name the missing libc.so.6"; }
check "$scratch/bad-schema.json" 2>"$scratch/bad-schema.err" && fail "a bill that breaks the schema passes"
grep -q "schema: at components/0/type" "$scratch/bad-schema.err" ||
  { cat "$scratch/bad-schema.err" >&2; fail "the schema check does not name the bad component type"; }
echo "ok: $bom"
