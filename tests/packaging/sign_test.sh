#!/bin/sh
# SHA256SUMS and its detached signature beside the package: scripts/package signs
# with the key it is given (here a throw-away key), and the checks of
# docs/operations.md pass: gpgv with the exported public key, then sha256sum -c. A
# changed SHA256SUMS or a changed package fails them.
#
#   sign_test.sh SOURCE_DIR BUILD_DIR VERSION ARCH
SOURCE_DIR=$1
BUILD_DIR=$2
VERSION=$3
ARCH=$4
. "$SOURCE_DIR/tests/packaging/lib.sh"

GNUPGHOME="$scratch/gnupg"
export GNUPGHOME
mkdir -m 700 "$GNUPGHOME"
gpg --batch --quiet --passphrase '' --quick-gen-key "morvane test signer <signer@test.invalid>" ed25519 sign 1d \
  2>"$scratch/gpg.log" || { cat "$scratch/gpg.log" >&2; fail "gpg --quick-gen-key"; }
fpr=$(gpg --batch --with-colons --list-secret-keys | awk -F: '$1 == "fpr" { print $10; exit }')
[ -n "$fpr" ] || fail "no fingerprint for the throw-away key"
gpg --batch --export "$fpr" >"$scratch/signer.gpg"

pkg="$scratch/pkg"
MORVANE_SIGNING_KEY="" "$SOURCE_DIR/scripts/package" --arch "$ARCH" --output "$pkg" --sign "$fpr" "$BUILD_DIR" \
  >"$scratch/package.log" 2>&1 || { cat "$scratch/package.log" >&2; fail "scripts/package --sign"; }
deb="morvane_${VERSION}_${ARCH}.deb"
# With the build machine's architecture, the ground's package and bill too.
ground=""
[ "$ARCH" = "$(dpkg --print-architecture)" ] &&
  ground=" morvane-ground_${VERSION}_all.cdx.json morvane-ground_${VERSION}_all.deb"
expect_equal "files listed in SHA256SUMS" "$deb morvane_${VERSION}_${ARCH}.cdx.json$ground" \
  "$(awk '{ printf "%s%s", sep, $2; sep = " " }' "$pkg/SHA256SUMS")"

# The signature, checked with nothing but the public key, then the checksums.
verify() {
  (cd "$1" && gpgv --keyring "$scratch/signer.gpg" SHA256SUMS.asc SHA256SUMS && sha256sum --check --strict SHA256SUMS)
}
verify "$pkg" >"$scratch/verify.log" 2>&1 || { cat "$scratch/verify.log" >&2; fail "verifying the signed package"; }
grep -q "Good signature" "$scratch/verify.log" || { cat "$scratch/verify.log" >&2; fail "gpgv says no good signature"; }

# A package changed after signing, and a SHA256SUMS changed to match it.
cp -R "$pkg" "$scratch/changed"
printf 'x' >>"$scratch/changed/$deb"
verify "$scratch/changed" >"$scratch/changed.log" 2>&1 && fail "a changed package passes the check"
grep -q "$deb: FAILED" "$scratch/changed.log" || { cat "$scratch/changed.log" >&2; fail "sha256sum does not name the changed package"; }
(cd "$scratch/changed" && sha256sum "$deb" morvane_*.cdx.json >SHA256SUMS)
verify "$scratch/changed" >"$scratch/changed.log" 2>&1 && fail "a changed SHA256SUMS passes the check"
grep -q "BAD signature" "$scratch/changed.log" || { cat "$scratch/changed.log" >&2; fail "gpgv does not call the signature bad"; }
echo "ok: SHA256SUMS signed by $fpr"
