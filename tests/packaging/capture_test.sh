#!/bin/sh
# A frame on the wire, as an engineer would look at it: dumpcap captures on loopback
# while morvane-send publishes a frame with TTL 0, and tshark with the dissector shows
# every field of it. Runs inside a private network namespace (tests/netns-run).
#
#   capture_test.sh SOURCE_DIR MORVANE_SEND
SOURCE_DIR=$1
send=$2
. "$SOURCE_DIR/tests/packaging/lib.sh"

[ "${MORVANE_NETNS:-}" = 1 ] || fail "run me through tests/netns-run: I capture and send multicast"

frame='2A 01 0A 14 1E 28 32 00 00 00 12 67 65 53 F1 00
       80 00 34 04 12 34 AB CD 65 53 F0 FF 40 00 09 0C
       41 48 00 00 01 0E 00 03 80 00 00 01 FF 00 01 00
       01 02 03 04 00 01 00 02 00 03 00 04 42 51 78 6C
       40 9C EE 63'

capture="$scratch/frame.pcapng"
dumpcap -q -i lo -f 'udp port 12068' -c 1 -a duration:20 -w "$capture" 2>"$scratch/dumpcap.err" &
dumpcap_pid=$!
stop_dumpcap() { kill "$dumpcap_pid" 2>/dev/null; wait "$dumpcap_pid" 2>/dev/null; }
cleanup_hooks="stop_dumpcap"

# Wait (at most 10 s) until dumpcap captures, then send until it has its one frame
# (at most 20 frames, 0.25 s apart).
i=0
until grep -qs "Capturing on" "$scratch/dumpcap.err"; do
  i=$((i + 1))
  [ $i -le 100 ] || { cat "$scratch/dumpcap.err" >&2; fail "dumpcap did not start capturing"; }
  kill -0 "$dumpcap_pid" 2>/dev/null || { cat "$scratch/dumpcap.err" >&2; fail "dumpcap ended"; }
  sleep 0.1
done
i=0
while kill -0 "$dumpcap_pid" 2>/dev/null; do
  i=$((i + 1))
  [ $i -le 20 ] || fail "no frame captured after 20 sent"
  "$send" --ttl 0 --hex "$frame" >/dev/null || fail "morvane-send"
  sleep 0.25
done
wait "$dumpcap_pid" || { cat "$scratch/dumpcap.err" >&2; fail "dumpcap failed"; }
cleanup_hooks=""

# Key, then the value that tshark shows for it.
expected_fields='ip.dst 239.34.0.68
ip.ttl 0
udp.dstport 12068
morvane.length 68
morvane.life_b 42
morvane.mode_b 1
morvane.station_code_1 10
morvane.station_code_2 20
morvane.station_code_3 30
morvane.station_code_4 40
morvane.station_code_5 50
morvane.padding_1 0
morvane.service_number 4711
morvane.time_date_seconds 1700000000
morvane.time_date_fractions 32768
morvane.gps_latitude 52
morvane.gps_longitude 4
morvane.gps_latitude_fd 4660
morvane.gps_longitude_fd 43981
morvane.gps_utc_time_date_seconds 1699999999
morvane.gps_utc_time_date_fractions 16384
morvane.gps_number_of_satellites 9
morvane.hdop 12
morvane.gps_speed_over_ground 12.5
morvane.gps_directions 270
morvane.fail_ccu_etd_w 3
morvane.fail_disp_dw 2147483649
morvane.fail_wifi_ap_b 255
morvane.padding_2 0
morvane.fail_switch_w 256
morvane.sw_ver_obis_bvar_1 258
morvane.sw_ver_obis_bvar_2 772
morvane.sw_ver_etd_a_1_var_1 1
morvane.sw_ver_etd_a_1_var_2 2
morvane.sw_ver_etd_a_2_var_1 3
morvane.sw_ver_etd_a_2_var_2 4
morvane.gps_latitude_dd 52.3676
morvane.gps_longitude_dd 4.9041
_ws.col.Protocol MORVANE
_ws.col.Info SensorbusStsM LifeB=42 ServiceNumber=4711'

set --
while read -r key _; do set -- "$@" -e "$key"; done <<EOF
$expected_fields
EOF
run_tshark -r "$capture" -T fields -E separator=/t "$@" >"$scratch/fields.tsv"
expect_equal "frames in the capture" 1 "$(wc -l <"$scratch/fields.tsv" | tr -d ' ')"
echo "$expected_fields" | sed 's/^[^ ]* //' >"$scratch/values.expected"
tr '\t' '\n' <"$scratch/fields.tsv" >"$scratch/values.actual"
echo "$expected_fields" | cut -d' ' -f1 >"$scratch/keys"
paste -d' ' "$scratch/keys" "$scratch/values.expected" >"$scratch/expected"
paste -d' ' "$scratch/keys" "$scratch/values.actual" >"$scratch/actual"
expect_same_file "decoded fields" "$scratch/expected" "$scratch/actual"

# The record as the service logs it ("Received SensorbusStsM packet: %+v").
run_tshark -r "$capture" -T fields -e morvane.text >"$scratch/text"
expect_equal "text form" \
  "&{LifeB:42 ModeB:1 StationCode1:10 StationCode2:20 StationCode3:30 StationCode4:40 StationCode5:50 Padding1:0 ServiceNumber:4711 TimeDateSeconds:1700000000 TimeDateFractions:32768 GpsLatitude:52 GpsLongitude:4 GpsLatitudeFd:4660 GpsLongitudeFd:43981 GpsUtcTimeDateSeconds:1699999999 GpsUtcTimeDateFractions:16384 GpsNumberOfSatellites:9 HDOP:12 GpsSpeedOverGround:12.5 GpsDirections:270 FailCcuEtdW:3 FailDispDW:2147483649 FailWifiApB:255 Padding2:0 FailSwitchW:256 SwVerObisBvar1:258 SwVerObisBvar2:772 SwVerEtdA1var1:1 SwVerEtdA1var2:2 SwVerEtdA2var1:3 SwVerEtdA2var2:4 GpsLatitudeDD:52.3676 GpsLongitudeDD:4.9041}" \
  "$(cat "$scratch/text")"

# A display filter on a decoded field selects the frame.
run_tshark -r "$capture" -Y 'morvane.fail_disp_dw == 2147483649 && morvane.hdop == 12' -T fields -e frame.number >"$scratch/filtered"
expect_equal "frames matching a display filter" 1 "$(cat "$scratch/filtered")"
echo "ok"
