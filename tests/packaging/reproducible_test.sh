#!/bin/sh
# The package rebuilds byte for byte: scripts/package makes it from this build
# folder, then the same commit is configured, built and packaged again in another
# folder (another path and length), from the source tree seen at another path and by
# another user where the test runs as root, with another umask, time zone, locale and
# home. The two .deb files must be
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

# The second build's folders, user and settings. As root, the source tree is seen at
# another path too (a bind mount in a mount namespace of the test's own), the build
# runs as nobody.
chmod 755 "$scratch"
other="$scratch/an-other-folder/with a longer path, for the second build"
mkdir -p "$other/home"
source2=$SOURCE_DIR
how=""
set --
if [ "$(id -u)" -eq 0 ]; then
  source2="$scratch/the source elsewhere/morvane"
  mkdir -p "$source2"
  set -- unshare --mount --propagation private sh -c 'mount --bind "$1" "$2" && shift 2 && exec "$@"' \
    bind-source "$SOURCE_DIR" "$source2"
  how="source at $source2, "
  if id nobody >/dev/null 2>&1 &&
    setpriv --reuid=nobody --regid="$(id -g nobody)" --clear-groups test -r "$SOURCE_DIR/CMakeLists.txt"; then
    chown -R nobody "$scratch/an-other-folder"
    set -- "$@" setpriv --reuid=nobody --regid="$(id -g nobody)" --clear-groups
    how="${how}as nobody, "
  fi
fi
cat >"$scratch/rebuild.sh" <<'EOF2'
set -eu
cd "$1"
cmake --preset "$2" -B "$3/build" >/dev/null
cmake --build "$3/build" --target morvane morvane-send morvane-docs >/dev/null
umask 077
"$1/scripts/package" --arch "$4" --output "$3/out" "$3/build"
EOF2
chmod 644 "$scratch/rebuild.sh"
t1=$(date +%s)
(
  umask 002
  "$@" env HOME="$other/home" USER=nobody LOGNAME=nobody TZ=Pacific/Kiritimati LANG=C LC_ALL=POSIX \
    sh "$scratch/rebuild.sh" "$source2" "$preset" "$other" "$ARCH"
) >"$scratch/second.log" 2>&1 || { cat "$scratch/second.log" >&2; fail "the second build"; }
t2=$(date +%s)
second=$(ls "$other/out"/morvane_*_"$ARCH".deb)

echo "first:  $(sha256sum "$first" | cut -d' ' -f1)  $first (source at $SOURCE_DIR, as $(id -un), umask $(umask), $((t1 - t0)) s)"
echo "second: $(sha256sum "$second" | cut -d' ' -f1)  $second (${how}umask 002 to build and 077 to package, TZ Pacific/Kiritimati, LC_ALL POSIX, $((t2 - t1)) s)"
same() {
  if ! cmp -s "$1" "$2"; then
    if command -v diffoscope >/dev/null; then
      diffoscope --text - --max-report-size 200000 "$1" "$2" >&2 || true
    fi
    fail "the two builds' packages differ: $(basename "$1")"
  fi
}
same "$first" "$second"
# The ground's package comes with the build machine's architecture.
if [ "$ARCH" = "$(dpkg --print-architecture)" ]; then
  ground=$(cd "$scratch/first" && ls morvane-ground_*_all.deb)
  echo "ground: $(sha256sum "$scratch/first/$ground" | cut -d' ' -f1)  $(sha256sum "$other/out/$ground" | cut -d' ' -f1)  $ground"
  same "$scratch/first/$ground" "$other/out/$ground"
fi
echo "ok: the two builds of $ARCH are identical"
