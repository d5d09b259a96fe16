#!/bin/sh
# The package rebuilds byte for byte: scripts/package makes it from this build
# folder, then the same commit is configured, built and packaged again in another
# folder (another path and length), by another user where the test runs as root,
# with another umask, time zone, locale and home. The two .deb files must be
# identical; on a difference diffoscope shows where.
#
#   reproducible_test.sh SOURCE_DIR BUILD_DIR ARCH
SOURCE_DIR=$1
BUILD_DIR=$2
ARCH=$3
. "$SOURCE_DIR/tests/packaging/lib.sh"

case $ARCH in
  "$(dpkg --print-architecture)") preset=release ;;
  arm64|armhf) preset=release-$ARCH ;;
  *) fail "no preset for $ARCH" ;;
esac
# Both builds take the time of the commit, not the caller's.
unset SOURCE_DATE_EPOCH
# The rebuild shares the machine with other tests.
CMAKE_BUILD_PARALLEL_LEVEL=4
export CMAKE_BUILD_PARALLEL_LEVEL

t0=$(date +%s)
"$SOURCE_DIR/scripts/package" --arch "$ARCH" --output "$scratch/first" "$BUILD_DIR" \
  >"$scratch/first.log" 2>&1 || { cat "$scratch/first.log" >&2; fail "scripts/package $BUILD_DIR"; }
first=$(ls "$scratch/first"/morvane_*_"$ARCH".deb)

# The second build's folder, user and settings.
chmod 755 "$scratch"
other="$scratch/an-other-folder/with a longer path, for the second build"
mkdir -p "$other/home"
as=""
if [ "$(id -u)" -eq 0 ] && id nobody >/dev/null 2>&1 &&
  setpriv --reuid=nobody --regid="$(id -g nobody)" --clear-groups test -r "$SOURCE_DIR/CMakeLists.txt"; then
  chown -R nobody "$scratch/an-other-folder"
  as="setpriv --reuid=nobody --regid=$(id -g nobody) --clear-groups"
fi
t1=$(date +%s)
# shellcheck disable=SC2086
(
  umask 002
  cd "$SOURCE_DIR"
  env HOME="$other/home" USER=nobody LOGNAME=nobody TZ=Pacific/Kiritimati LANG=C LC_ALL=POSIX \
    $as sh -c '
      cmake --preset "$1" -B "$2/build" >/dev/null &&
      cmake --build "$2/build" --target morvane morvane-send morvane-docs >/dev/null &&
      umask 077 &&
      "$3/scripts/package" --arch "$4" --output "$2/out" "$2/build"
    ' rebuild "$preset" "$other" "$SOURCE_DIR" "$ARCH"
) >"$scratch/second.log" 2>&1 || { cat "$scratch/second.log" >&2; fail "the second build"; }
t2=$(date +%s)
second=$(ls "$other/out"/morvane_*_"$ARCH".deb)

echo "first:  $(sha256sum "$first" | cut -d' ' -f1)  $first (${as:+as root, }umask $(umask), $((t1 - t0)) s)"
echo "second: $(sha256sum "$second" | cut -d' ' -f1)  $second (${as:+as nobody, }umask 002 to build and 077 to package, TZ Pacific/Kiritimati, LC_ALL POSIX, $((t2 - t1)) s)"
if ! cmp -s "$first" "$second"; then
  if command -v diffoscope >/dev/null; then
    diffoscope --text - --max-report-size 200000 "$first" "$second" >&2 || true
  fi
  fail "the two builds' packages differ"
fi
echo "ok: the two builds of $ARCH are identical"
