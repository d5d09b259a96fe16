# Shared by the packaging tests: a scratch folder removed on exit, failure reporting,
# and tshark with the dissector from the source tree and no personal settings.
# Sourced by sh; expects SOURCE_DIR to be set.

set -eu

scratch=$(mktemp -d "${TMPDIR:-/tmp}/morvane-test.XXXXXX")
cleanup_hooks=""
cleanup() {
  for hook in $cleanup_hooks; do "$hook" || true; done
  rm -rf "$scratch"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# expect_equal WHAT EXPECTED ACTUAL
expect_equal() {
  if [ "$2" != "$3" ]; then
    printf 'FAIL: %s\n  expected: %s\n  actual:   %s\n' "$1" "$2" "$3" >&2
    exit 1
  fi
}

# expect_same_file WHAT EXPECTED_FILE ACTUAL_FILE
expect_same_file() {
  if ! cmp -s "$2" "$3"; then
    echo "FAIL: $1 (- expected, + actual)" >&2
    diff -u "$2" "$3" >&2 || true
    exit 1
  fi
}

dissector="$SOURCE_DIR/tools/wireshark/morvane.lua"
mkdir -p "$scratch/wireshark"

# tshark with the dissector loaded; the personal configuration is an empty folder.
run_tshark() {
  WIRESHARK_CONFIG_DIR="$scratch/wireshark" tshark -X "lua_script:$dissector" "$@" 2>"$scratch/tshark.err" ||
    { cat "$scratch/tshark.err" >&2; fail "tshark $*"; }
  # The dissector must load and run without a Lua error.
  if grep -i 'lua' "$scratch/tshark.err" >&2; then fail "tshark reported a Lua error"; fi
}
