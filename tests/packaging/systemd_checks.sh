#!/bin/sh
# Runs inside the container that systemd_test.sh boots, under its systemd as PID 1,
# with only loopback for a network: installs the package and checks the service
# through systemctl and journalctl, as an operator would see it. Prints what it does;
# the last line is "ok" or starts with "FAIL:".
#
#   systemd_checks.sh DEB
set -u
deb=$1
unit=morvane.service
env_file=/etc/default/morvane
watchdog_sec=10
restart_sec=5

say() { echo "== $*"; }
fail() {
  echo "-- journal of $unit:"
  journalctl -q -u "$unit" -o short-monotonic --no-pager | tail -n 40
  echo "FAIL: $*"
  exit 1
}
expect_equal() {
  [ "$2" = "$3" ] || fail "$1
  expected: $2
  actual:   $3"
}
prop() { systemctl show -P "$1" "$unit"; }
now() { cut -d' ' -f1 /proc/uptime; }
# elapsed START: seconds since START (a now value), with one decimal.
elapsed() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.1f", b - a }'; }
# within SECONDS COMMAND...: true once COMMAND succeeds, polled every 0.1 s.
within() {
  limit=$(($1 * 10))
  shift
  i=0
  until "$@"; do
    i=$((i + 1))
    [ "$i" -le "$limit" ] || return 1
    sleep 0.1
  done
}
state_is() { [ "$(prop ActiveState)/$(prop SubState)" = "$1" ]; }
# The messages that the service itself logged in its current run (its invocation).
messages() {
  journalctl -q -o cat _SYSTEMD_INVOCATION_ID="$(prop InvocationID)" _SYSTEMD_UNIT="$unit" |
    sed -n 's/^time="[^"]*" level=\([a-z]*\) msg=/\1 /p'
}
logged() { messages | grep -qF -- "$1"; }
# What systemd logged about the unit since the given cursor.
systemd_logged() { journalctl -q -o cat -u "$unit" --after-cursor="$2" | grep -qF -- "$1"; }
cursor() { journalctl -q -n 1 -o cat --show-cursor | sed -n 's/^-- cursor: //p'; }
status_bits() { curl -s --max-time 2 "http://127.0.0.1:$1/v1/status-bits"; }
serves() { status_bits "$1" | grep -q "^{\"life_b\":$2,"; }
write_env() { printf '%s\n' "$@" >"$env_file"; }

say "boot"
within 60 sh -c 'case $(systemctl is-system-running) in running|degraded) exit 0;; *) exit 1;; esac' ||
  fail "the system did not finish booting: $(systemctl is-system-running)"
expect_equal "systemd version" 252 "$(systemctl --version | sed -n '1s/^systemd \([0-9]*\).*/\1/p')"

say "install $(basename "$deb")"
apt-get install -y -q "$deb" >/tmp/apt.log 2>&1 || { cat /tmp/apt.log; fail "apt-get install"; }
expect_equal "package status" "install ok installed" "$(dpkg-query -W -f='${Status}' morvane)"
expect_equal "unit after installation" "disabled inactive" "$(systemctl is-enabled "$unit") $(prop ActiveState)"

say "start while the group cannot be joined (no multicast route yet)"
ip route show 224.0.0.0/4 | grep -q . && fail "a multicast route exists before the test made one"
systemctl start "$unit" 2>/dev/null && fail "systemctl start succeeded without a multicast route"
within 5 logged "fatal \"failed to initialise udp receiver: listen udp4 239.34.0.68:12068: setsockopt: no such device\"" ||
  fail "no fatal line for the join"
expect_equal "status of the failed start" "1 exit-code" "$(prop ExecMainStatus) $(prop Result)"
state_is activating/auto-restart || fail "not waiting to restart: $(prop ActiveState)/$(prop SubState)"

say "the group becomes joinable: systemd starts the service by itself"
ip link set lo multicast on && ip route add 224.0.0.0/4 dev lo || fail "multicast route on loopback"
t=$(now)
within $((restart_sec + 10)) state_is active/running ||
  fail "not running $((restart_sec + 10)) s after the route was added: $(prop ActiveState)/$(prop SubState)"
echo "running after $(elapsed "$t") s, restarts: $(prop NRestarts)"
[ "$(prop NRestarts)" -ge 1 ] || fail "NRestarts $(prop NRestarts)"

say "readiness: a start returns once the service has said READY=1"
expect_equal "Type" notify "$(prop Type)"
systemctl restart "$unit" || fail "systemctl restart"
state_is active/running || fail "systemctl restart returned before the service was running: $(prop ActiveState)/$(prop SubState)"
within 5 logged "info \"HTTP interface starting on :9090\"" || fail "no HTTP start line"
expect_equal "the service's first lines" \
  "info \"starting morvane for halvik statusbits\"
info \"Listening for TCMS packets on 239.34.0.68:12068\"
info \"HTTP interface starting on :9090\"" "$(messages | head -n 3)"
version=$(dpkg-query -W -f='${Version}' morvane)
status_line="morvane $version: receiving frames on 239.34.0.68:12068"
expect_equal "status line" "$status_line; HTTP on :9090" "$(prop StatusText)"
systemctl status --no-pager "$unit" | grep -qF "Status: \"$status_line; HTTP on :9090\"" ||
  fail "systemctl status shows no status line: $(systemctl status --no-pager "$unit" | head -n 8)"

say "watchdog pings"
expect_equal "WatchdogUSec" "${watchdog_sec}s" "$(prop WatchdogUSec)"
first=$(prop WatchdogTimestampMonotonic)
within $((watchdog_sec / 2 + 3)) sh -c "[ \"\$(systemctl show -P WatchdogTimestampMonotonic $unit)\" != '$first' ]" ||
  fail "no WATCHDOG=1 within $((watchdog_sec / 2 + 3)) s"

say "status before and after a frame"
within 5 serves 9090 0 || fail "GET before any frame: $(status_bits 9090)"
morvane-send --ttl 0 --set life_b=42 >/dev/null || fail "morvane-send"
within 5 logged "info \"Received SensorbusStsM packet: &{LifeB:42 " || fail "the frame was not logged"
within 5 serves 9090 42 || fail "GET after the frame: $(status_bits 9090)"
logged "info \"Handling GET /v1/status-bits from 127.0.0.1:" || fail "no request line"

say "stop"
invocation=$(prop InvocationID)
t=$(now)
systemctl stop "$unit" || fail "systemctl stop"
took=$(elapsed "$t")
echo "stopped in $took s"
awk -v s="$took" 'BEGIN { exit !(s < 3) }' || fail "the stop took $took s"
expect_equal "after the stop" "inactive 0 success" "$(prop ActiveState) $(prop ExecMainStatus) $(prop Result)"
expect_equal "last line" "info \"morvane for halvik statusbits shutdown\"" \
  "$(journalctl -q -o cat _SYSTEMD_INVOCATION_ID="$invocation" _SYSTEMD_UNIT="$unit" |
    sed -n 's/^time="[^"]*" level=\([a-z]*\) msg=/\1 /p' | tail -n 1)"

say "a comment after the value fails, with a clear fatal line"
write_env "MORVANE_HTTP_PORT=9091 # test port"
systemctl start "$unit" 2>/dev/null && fail "started with a comment after the value"
within 5 logged "fatal \"failed to initialise service config: environment variable parse error: " ||
  fail "no fatal configuration line"
messages | grep -qF "converting '9091 # test port' to type int. details: " ||
  fail "the fatal line does not quote the value: $(messages | tail -n 1)"
expect_equal "status of the failed start" "1 exit-code" "$(prop ExecMainStatus) $(prop Result)"

say "restarts by hand with the bad value use up no start limit"
i=0
while [ $i -lt 12 ]; do
  systemctl restart "$unit" 2>/dev/null && fail "restart $i started with the bad value"
  [ "$(prop Result)" = exit-code ] || fail "restart $i: result $(prop Result)"
  i=$((i + 1))
done

say "fixed: a plain restart starts it"
write_env "MORVANE_HTTP_PORT=9091"
systemctl restart "$unit" || fail "systemctl restart after the fix"
state_is active/running || fail "not running after the fix: $(prop ActiveState)/$(prop SubState)"
within 5 serves 9091 0 || fail "GET on port 9091: $(status_bits 9091)"

say "blanks around \"=\" and quotes are taken away by systemd"
for line in "MORVANE_HTTP_PORT= 9092" "MORVANE_HTTP_PORT = 9092" 'MORVANE_HTTP_PORT="9092"'; do
  write_env "$line"
  systemctl restart "$unit" || fail "restart with $line"
  within 5 serves 9092 0 || fail "with $line, GET on port 9092: $(status_bits 9092)"
done

say "metrics inside the sandbox"
write_env "MORVANE_METRICS_PORT=9190"
systemctl restart "$unit" || fail "restart with the metrics port"
within 5 logged "info \"metrics listener starting on :9190\"" || fail "no start line of the metrics listener"
expect_equal "status line with metrics" "$status_line; HTTP on :9090; metrics on :9190" "$(prop StatusText)"
within 5 sh -c 'curl -s --max-time 2 http://127.0.0.1:9190/metrics | grep -q "^morvane_listener_up{listener=\"api\"} 1$"' ||
  fail "the API does not show as listening: $(metrics | grep '^morvane_listener_up')"
metrics() { curl -s --max-time 2 http://127.0.0.1:9190/metrics; }
within 5 sh -c 'curl -s --max-time 2 http://127.0.0.1:9190/metrics | grep -q "^morvane_frames_received_total 0$"' ||
  fail "no metrics on port 9190: $(metrics | head -n 5)"
morvane-send --ttl 0 --set life_b=43 >/dev/null || fail "morvane-send"
within 5 sh -c 'curl -s --max-time 2 http://127.0.0.1:9190/metrics | grep -q "^morvane_frames_received_total 1$"' ||
  fail "the frame was not counted: $(metrics | grep '^morvane_frames')"
# The process's own figures come from /proc, of which the sandbox shows only its own
# entries (ProcSubset=pid).
for series in process_start_time_seconds process_resident_memory_bytes process_open_fds; do
  metrics | grep -q "^$series [1-9]" || fail "$series is not set: $(metrics | grep "^$series")"
done
messages | grep -q "/metrics" && fail "a scrape was logged"

say "an HTTP port that cannot be listened on shows in the status line and the gauge"
write_env "MORVANE_HTTP_PORT=80" "MORVANE_METRICS_PORT=9190"
systemctl restart "$unit" || fail "restart with port 80"
state_is active/running || fail "not running without HTTP: $(prop ActiveState)/$(prop SubState)"
expect_equal "status line without HTTP" \
  "$status_line; HTTP not listening: listen tcp :80: bind: permission denied; metrics on :9190" "$(prop StatusText)"
within 5 sh -c 'curl -s --max-time 2 http://127.0.0.1:9190/metrics | grep -q "^morvane_listener_up{listener=\"api\"} 0$"' ||
  fail "the API shows as listening: $(metrics | grep '^morvane_listener_up')"

say "stopped while waiting to restart: no more retries"
write_env "MORVANE_HTTP_PORT="
systemctl restart "$unit" 2>/dev/null && fail "started with an empty port"
systemctl stop "$unit"
expect_equal "after a stop while waiting to restart" "inactive/dead" "$(prop ActiveState)/$(prop SubState)"
write_env "#MORVANE_HTTP_PORT=9090"
systemctl start "$unit" || fail "start with the defaults"
within 5 serves 9090 0 || fail "GET on port 9090"

say "watchdog: a stopped process is restarted"
journalctl -q -o cat -u "$unit" | grep -F "Watchdog timeout" && fail "a watchdog timeout before the test made one"
pid=$(prop MainPID)
restarts=$(prop NRestarts)
mark=$(cursor)
[ -n "$mark" ] || fail "no journal cursor"
t=$(now)
kill -STOP "$pid"
within $((watchdog_sec + 3)) systemd_logged "$unit: Watchdog timeout (limit ${watchdog_sec}s)!" "$mark" ||
  fail "no watchdog timeout within $((watchdog_sec + 3)) s of SIGSTOP"
echo "watchdog timeout after $(elapsed "$t") s"
within $((restart_sec + 10)) sh -c "[ \"\$(systemctl show -P MainPID $unit)\" != $pid ] &&
  [ \"\$(systemctl show -P SubState $unit)\" = running ]" || fail "not running again after the watchdog timeout"
echo "running again $(elapsed "$t") s after SIGSTOP"
kill -0 "$pid" 2>/dev/null && fail "the stopped process $pid is still there"
expect_equal "restarts" $((restarts + 1)) "$(prop NRestarts)"
within 5 serves 9090 0 || fail "GET after the watchdog restart"

say "a SIGPIPE (the log pipe gone) ends the service; systemd starts it again"
pid=$(prop MainPID)
restarts=$(prop NRestarts)
t=$(now)
kill -PIPE "$pid"
within $((restart_sec + 10)) sh -c "[ \"\$(systemctl show -P MainPID $unit)\" != $pid ] &&
  [ \"\$(systemctl show -P SubState $unit)\" = running ]" || fail "not running again after SIGPIPE: $(prop ActiveState)/$(prop SubState)"
echo "running again $(elapsed "$t") s after SIGPIPE"
expect_equal "restarts after SIGPIPE" $((restarts + 1)) "$(prop NRestarts)"
within 5 serves 9090 0 || fail "GET after the restart on SIGPIPE"

say "a stop ended by SIGKILL leaves the unit failed; reset-failed clears it"
# A request left half-sent holds the stop for up to 10 s; a SIGKILL in that time
# ends the stop badly, as TimeoutStopSec= would.
pid=$(prop MainPID)
bash -c 'exec 3<>/dev/tcp/127.0.0.1/9090; printf "GET /v1/status-bits HTTP/1.1\r\n" >&3; sleep 20' &
holder=$!
sleep 0.5  # for the service to read the half request
systemctl stop --no-block "$unit"
within 5 state_is deactivating/stop-sigterm || fail "the half-sent request did not hold the stop: $(prop ActiveState)/$(prop SubState)"
kill -KILL "$pid"
within 5 state_is failed/failed || fail "not failed after SIGKILL during the stop: $(prop ActiveState)/$(prop SubState)"
[ "$(prop NRestarts)" -ge 1 ] || fail "NRestarts $(prop NRestarts) after the watchdog restart"
systemctl reset-failed "$unit" || fail "systemctl reset-failed"
expect_equal "after reset-failed" "inactive 0" "$(prop ActiveState) $(prop NRestarts)"
kill "$holder" 2>/dev/null
systemctl start "$unit" || fail "systemctl start after reset-failed"

say "systemd-analyze security"
systemd-analyze security --no-pager "$unit" >/tmp/security.txt 2>&1 || true
exposure=$(sed -n 's/.*Overall exposure level for .*: \([0-9.]*\) .*/\1/p' /tmp/security.txt)
echo "exposure $exposure"
[ -n "$exposure" ] || { cat /tmp/security.txt; fail "no overall exposure level"; }
awk -v e="$exposure" 'BEGIN { exit !(e <= 1.2) }' || { cat /tmp/security.txt; fail "exposure $exposure above 1.2"; }

say "enable, then purge"
systemctl enable "$unit" 2>/dev/null || fail "systemctl enable"
wants=/etc/systemd/system/multi-user.target.wants/$unit
[ -L "$wants" ] || fail "systemctl enable made no $wants"
pid=$(prop MainPID)
apt-get purge -y -q morvane >/tmp/apt.log 2>&1 || { cat /tmp/apt.log; fail "apt-get purge"; }
kill -0 "$pid" 2>/dev/null && fail "the service still runs after the purge"
for f in /usr/sbin/morvane /usr/bin/morvane-send "$env_file" /lib/systemd/system/$unit /usr/share/doc/morvane \
  "$wants" /var/lib/systemd/deb-systemd-helper-enabled/$unit.dsh-also; do
  [ ! -e "$f" ] || fail "$f left after the purge"
done
expect_equal "unit after the purge" not-found "$(prop LoadState)"
echo ok
