#!/bin/sh
# The systemd unit's sandbox fits the service: a whole session (start, a frame, HTTP
# requests over IPv4 and IPv6, a 404, a metrics scrape, SIGTERM) runs under strace,
# and everything the service did must be allowed by the unit: only system calls of its
# SystemCallFilter= sets, only socket families of RestrictAddressFamilies=, no
# writable-and-executable memory (MemoryDenyWriteExecute=), no file opened for writing
# (ProtectSystem=strict, DynamicUser=). A system call outside the filter would fail only on the train, under
# systemd; here it fails at once. Runs inside a private network namespace.
#
#   sandbox_test.sh SOURCE_DIR MORVANE MORVANE_SEND
SOURCE_DIR=$1
morvane=$2
send=$3
. "$SOURCE_DIR/tests/packaging/lib.sh"

[ "${MORVANE_NETNS:-}" = 1 ] || fail "run me through tests/netns-run: I start the service"
unit="$SOURCE_DIR/packaging/morvane.service"

# The session. The shell writes its PID and becomes the service, so the signal goes
# to the service itself and not to strace.
# WATCHDOG_USEC starts the watchdog thread (a look every 0.25 s), so that its system
# calls are traced too.
# The metrics listener is on, so that a scrape's system calls are traced too.
export MORVANE_HTTP_PORT=9090 MORVANE_METRICS_PORT=9190 NOTIFY_SOCKET="$scratch/notify" WATCHDOG_USEC=1000000
# The interface chosen by its address, which the service looks up at start, and after
# two quiet seconds a check that the membership is still there (see the sleep below).
export MORVANE_STATUS_BITS_UDP_INTERFACE=127.0.0.1
strace -f -qq -o "$scratch/trace" \
  sh -c 'echo $$ >"$0"; exec "$1" 2>"$2"' "$scratch/pid" "$morvane" "$scratch/log" &
strace_pid=$!
stop_service() {
  [ -s "$scratch/pid" ] && kill -KILL "$(cat "$scratch/pid")" 2>/dev/null
  wait "$strace_pid" 2>/dev/null
}
cleanup_hooks="stop_service"

i=0
until curl -s -o /dev/null "http://127.0.0.1:9090/v1/status-bits"; do
  i=$((i + 1))
  [ $i -le 100 ] || { cat "$scratch/log" >&2; fail "the service does not answer HTTP"; }
  sleep 0.1
done
"$send" --ttl 0 --set life_b=42 >/dev/null || fail "morvane-send"
i=0
until grep -q 'Received SensorbusStsM packet: &{LifeB:42 ' "$scratch/log"; do
  i=$((i + 1))
  [ $i -le 50 ] || { cat "$scratch/log" >&2; fail "the frame was not received"; }
  sleep 0.1
done
expect_equal "GET over IPv6" 200 "$(curl -s -o /dev/null -w '%{http_code}' 'http://[::1]:9090/v1/status-bits')"
expect_equal "GET of another path" 404 "$(curl -s -o /dev/null -w '%{http_code}' http://127.0.0.1:9090/nope)"
curl -s http://127.0.0.1:9190/metrics | grep -q '^process_open_fds [1-9]' || fail "no metrics scrape with process figures"
sleep 2.5
kill -TERM "$(cat "$scratch/pid")"
wait "$strace_pid" || fail "the service did not stop with status 0"
cleanup_hooks=""
expect_equal "last log line" "morvane for halvik statusbits shutdown" \
  "$(tail -n 1 "$scratch/log" | sed 's/.*msg="\([^"]*\)".*/\1/')"

# Only what the service did after the exec counts, not the shell before it.
awk -v exe="execve(\"$morvane\"" 'started { print; next } index($0, exe) { started = 1 }' \
  "$scratch/trace" | sed -E 's/^[0-9]+ +//' >"$scratch/service.trace"
[ -s "$scratch/service.trace" ] || fail "no system calls of the service traced"

# System calls: the union of the unit's allow-list sets, less those of its deny lists
# (lines starting with "~"), groups expanded.
expand() {
  systemd-analyze syscall-filter "$1" 2>/dev/null | tail -n +2 |
    while read -r name _; do
      case "$name" in "" | "#"*) ;; @*) expand "$name" ;; *) echo "$name" ;; esac
    done
}
# expand_lines FILE: every system call named by the filters in FILE, one per line.
expand_lines() {
  for filter in $(cat "$1"); do
    case "$filter" in
      @*) systemd-analyze syscall-filter "$filter" >/dev/null 2>&1 || fail "unknown system call set $filter" ;;
    esac
  done
  for filter in $(cat "$1"); do
    case "$filter" in @*) expand "$filter" ;; *) echo "$filter" ;; esac
  done | sort -u
}
sed -n 's/^SystemCallFilter=\([^~]\)/\1/p' "$unit" >"$scratch/filters"
[ -s "$scratch/filters" ] || fail "the unit has no SystemCallFilter= allow-list"
sed -n 's/^SystemCallFilter=~//p' "$unit" >"$scratch/deny-filters"
expand_lines "$scratch/filters" >"$scratch/allowed"
[ -s "$scratch/allowed" ] || fail "could not expand $(cat "$scratch/filters")"
expand_lines "$scratch/deny-filters" >"$scratch/denied"
[ -s "$scratch/denied" ] || [ ! -s "$scratch/deny-filters" ] || fail "could not expand $(cat "$scratch/deny-filters")"
grep -oE '^[a-z_0-9]+\(' "$scratch/service.trace" | tr -d '(' | sort -u >"$scratch/used"
expect_equal "system calls outside SystemCallFilter=" "" \
  "$(comm -23 "$scratch/used" "$scratch/allowed" | tr '\n' ' ')"
expect_equal "system calls that SystemCallFilter=~ denies" "" \
  "$(comm -12 "$scratch/used" "$scratch/denied" | tr '\n' ' ')"

# Socket families.
families=$(sed -n 's/^RestrictAddressFamilies=//p' "$unit")
for family in $(grep -oE '^socket\(AF_[A-Z0-9]+' "$scratch/service.trace" | cut -d'(' -f2 | sort -u); do
  case " $families " in *" $family "*) ;; *) fail "socket family $family outside RestrictAddressFamilies=$families" ;; esac
done
grep -q '^socket(AF_UNIX' "$scratch/service.trace" || fail "no readiness notification traced"

# Memory that is writable and executable, or made executable later.
if grep -E '^(mmap|mprotect|pkey_mprotect)\(' "$scratch/service.trace" |
  grep -E 'PROT_WRITE\|PROT_EXEC|^(mprotect|pkey_mprotect)\(.*PROT_EXEC' >&2; then
  fail "writable and executable memory, which MemoryDenyWriteExecute= forbids"
fi

# Files opened for writing.
if grep -E '^(open|openat|creat)\(' "$scratch/service.trace" | grep -E 'O_WRONLY|O_RDWR|O_CREAT' >&2; then
  fail "a file opened for writing on a read-only system"
fi
echo "ok: $(wc -l <"$scratch/used" | tr -d ' ') system calls, all allowed"
