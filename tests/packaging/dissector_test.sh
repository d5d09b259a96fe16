#!/bin/sh
# The Wireshark dissector against the code: it is what the generator makes of the
# record's field list, it names the fields as the record's text form and the JSON
# document do, and for every frame of a corpus (random frames, the float bit patterns
# that are hardest to print, short and long datagrams) its "Text form" is byte for byte
# the text form that the service logs, as `morvane-send --decode` prints it.
#
#   dissector_test.sh SOURCE_DIR MORVANE_SEND
SOURCE_DIR=$1
send=$2
. "$SOURCE_DIR/tests/packaging/lib.sh"

# 1. The committed dissector is the generator's output for the current record.
"$SOURCE_DIR/tools/wireshark/gen-dissector" --check || fail "the dissector is out of date"

# 2. Field names and filter keys, in frame order, as the code has them.
"$send" --decode --hex 00 >"$scratch/zero.txt" || fail "morvane-send --decode"
sed -n 1p "$scratch/zero.txt" | tr -d '&{}' | tr ' ' '\n' | sed 's/:.*//' >"$scratch/names.expected"
sed -n 2p "$scratch/zero.txt" | tr -d '{}' | tr ',' '\n' | sed 's/"\([^"]*\)":.*/morvane.\1/' >"$scratch/keys.expected"
WIRESHARK_CONFIG_DIR="$scratch/wireshark" tshark -G fields -X "lua_script:$dissector" 2>/dev/null |
  awk -F'\t' '$1 == "F" && $5 == "morvane" && $3 !~ /^morvane\.(length|text|ignored|short|long)$/' \
    >"$scratch/record-fields"
cut -f2 "$scratch/record-fields" >"$scratch/names.actual"
cut -f3 "$scratch/record-fields" >"$scratch/keys.actual"
expect_equal "number of record fields" 34 "$(wc -l <"$scratch/names.expected" | tr -d ' ')"
expect_same_file "field names (text form) in frame order" "$scratch/names.expected" "$scratch/names.actual"
expect_same_file "filter keys (JSON keys) in frame order" "$scratch/keys.expected" "$scratch/keys.actual"

# 3. The corpus, one frame per line in hex. Fixed seed: the same frames every run.
awk 'BEGIN {
  srand(20680);
  # The float table of the record text form, one pattern per frame in every float field.
  n = split("00000000 80000000 41480000 BFC00000 3DCCCCCD 47F12000 49742400 4996B438 " \
            "4B800000 38D1B717 3727C5AC 4251786C 7F7FFFFF 00000001 7F800000 FF800000 " \
            "7FC00000 FFC00001 007FFFFF 00800000 3F800000 3F7FFFFF 4F000000 5F800000", p, " ");
  for (i = 1; i <= n; i++) frame(p[i], p[i], p[i]);
  # Powers of two, each sign: there the gap below a value is half the gap above it.
  for (e = 1; e <= 254; e += 3)
    frame(pow2(e, 0), pow2(e + 1, 1), pow2(e + 2 > 254 ? 254 : e + 2, 0));
  # Random bit patterns: mostly the exponent form, every length of digits.
  for (i = 0; i < 50; i++) frame(rnd32(), rnd32(), rnd32());
  # Random values between 1e-5 and 1e7: the plain form.
  for (i = 0; i < 30; i++) frame(plain(), plain(), plain());
}
function hexbyte(v) { return sprintf("%02X", v) }
function rnd32(   s, i) { s = ""; for (i = 0; i < 4; i++) s = s hexbyte(int(rand() * 256)); return s }
function pow2(e, neg,   b0, b1) { b0 = int(e / 2) + (neg ? 128 : 0); b1 = (e % 2) * 128; return hexbyte(b0) hexbyte(b1) "0000" }
function plain(   e, b0, b1) {
  e = 110 + int(rand() * 40);   # biased exponents for about 2^-17 to 2^22
  b0 = int(e / 2) + (rand() < 0.5 ? 128 : 0); b1 = (e % 2) * 128 + int(rand() * 128);
  return hexbyte(b0) hexbyte(b1) hexbyte(int(rand() * 256)) hexbyte(int(rand() * 256))
}
function frame(f1, f2, f3,   s, i) {
  s = ""
  for (i = 0; i < 32; i++) s = s hexbyte(int(rand() * 256))
  s = s f1
  for (i = 36; i < 60; i++) s = s hexbyte(int(rand() * 256))
  print s f2 f3
}' >"$scratch/corpus.hex"
# A 10-byte datagram (the service adds zeros) and a 100-byte one (it ignores the rest).
echo "2A010A141E2832000000" >>"$scratch/corpus.hex"
awk 'BEGIN { for (i = 0; i < 100; i++) printf "%02X", (i * 7 + 3) % 256; print "" }' >>"$scratch/corpus.hex"

: >"$scratch/expected.txt"
: >"$scratch/text2pcap.in"
while read -r hex; do
  status=0
  "$send" --decode --hex "$hex" >"$scratch/decoded" 2>/dev/null || status=$?
  # Status 1: no JSON form (NaN or infinity), the text form is printed all the same.
  [ "$status" -le 1 ] || fail "morvane-send --decode --hex $hex: status $status"
  sed -n 1p "$scratch/decoded" >>"$scratch/expected.txt"
  echo "$hex" | sed 's/../ &/g; s/^/000000/' >>"$scratch/text2pcap.in"
done <"$scratch/corpus.hex"
frames=$(wc -l <"$scratch/corpus.hex" | tr -d ' ')

text2pcap -q -u 40000,12068 "$scratch/text2pcap.in" "$scratch/corpus.pcap" ||
  fail "text2pcap"
run_tshark -r "$scratch/corpus.pcap" -T fields -e morvane.text >"$scratch/actual.txt"
expect_equal "frames decoded by the dissector" "$frames" "$(wc -l <"$scratch/actual.txt" | tr -d ' ')"
expect_same_file "dissector text form against the service's text form" \
  "$scratch/expected.txt" "$scratch/actual.txt"

# 4. What the dissector says about short and long datagrams.
run_tshark -r "$scratch/corpus.pcap" -Y 'morvane.length != 68' -T fields \
  -e morvane.length -e _ws.col.Info -e _ws.expert.message -e morvane.ignored >"$scratch/odd.txt"
printf '%s\n' \
  "10	SensorbusStsM LifeB=42 ServiceNumber=0 (datagram of 10 bytes)	Datagram of 10 bytes: the service reads it as these bytes followed by 58 bytes of zeros	" \
  "100	SensorbusStsM LifeB=3 ServiceNumber=994199888 (datagram of 100 bytes)	Datagram of 100 bytes: the service ignores the 32 bytes after the frame	$(tail -n 1 "$scratch/corpus.hex" | cut -c137- | tr 'A-F' 'a-f')" \
  >"$scratch/odd.expected"
expect_same_file "short and long datagrams" "$scratch/odd.expected" "$scratch/odd.txt"
echo "ok: $frames frames"
