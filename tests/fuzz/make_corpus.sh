#!/usr/bin/env bash
# Writes the seed corpora of the fuzz targets into tests/fuzz/corpus/<target>/:
# the snmpd replies of the kernel's fixtures, hand-made agent and SNMP replies,
# list files, INI files, the shipped language files, command records,
# journal lines, HTTP requests and NUT sessions. The
# seeds are committed; run this again after a fixture or a language file changes.
# Multi-part inputs separate their parts with the byte 1E.
set -euo pipefail
cd "$(dirname "$0")/../.."
out=tests/fuzz/corpus
rm -rf "$out"
mkdir -p "$out"/{decoder_fuzz,device_lists_fuzz,ini_file_fuzz,language_fuzz,command_record_fuzz,journal_line_fuzz,http_request_fuzz,nut_command_fuzz}

# Hex digits (blanks allowed) to bytes on stdout.
bin() { local hex; hex=$(tr -d ' \n' <<<"$*"); printf '%b' "$(sed 's/../\\x&/g' <<<"$hex")"; }
# Text to hex digits.
hex() { printf '%s' "$1" | od -An -tx1 -v | tr -d ' \n'; }
# One BER element: tag, then content hex; the length in short, 81 or 82 form.
tlv() {
  local content; content=$(tr -d ' ' <<<"$2")
  local n=$((${#content} / 2))
  if ((n < 128)); then printf '%s%02x%s' "$1" "$n" "$content"
  elif ((n < 256)); then printf '%s81%02x%s' "$1" "$n" "$content"
  else printf '%s82%04x%s' "$1" "$n" "$content"; fi
}
varbind() { tlv 30 "$(tlv 06 "$1")$2"; }
int() { tlv 02 "$1"; }
# A GetResponse with community "public", request id 1, the error-status given, and the bindings.
response() { tlv 30 "$(int 00)$(tlv 04 "$(hex public)")$(tlv a2 "$(int 01)$(int "$1")$(int 00)$(tlv 30 "$2")")"; }
seed() { cat >"$out/$1/$2"; }
sep=$'\x1e'

# --- decoder_fuzz: one choice byte (sender, full list), then the datagram ---
for fixture in tests/kernel/fixtures/*.hex; do
  name=$(basename "$fixture" .hex)
  reply=$(grep -v '^#' "$fixture")
  { bin 00; bin "$reply"; } | seed decoder_fuzz "${name}_listed"
  { bin 02; bin "$reply"; } | seed decoder_fuzz "${name}_learned"
  { bin 06; bin "$reply"; } | seed decoder_fuzz "${name}_list_full"
done

ups=2b0601020121 # 1.3.6.1.2.1.33
ent=2b06010401872701010108 # 1.3.6.1.4.1.935.1.1.1.8
ent9=2b0601040187270101010901 # 1.3.6.1.4.1.935.1.1.1.9.1
full=""
full+=$(varbind "${ups}01020100" "$(int 02)")        # upsBatteryStatus normal
full+=$(varbind "${ups}01020300" "$(int 012c)")      # upsEstimatedMinutesRemaining 300
full+=$(varbind "${ups}01020400" "$(int 63)")        # upsEstimatedChargeRemaining 99
full+=$(varbind "${ups}01020700" "$(int 51)")        # upsBatteryTemperature 81
full+=$(varbind "${ups}010303010201" "$(int 01f4)")  # upsInputFrequency 500
full+=$(varbind "${ups}010303010301" "$(int 08fd)")  # upsInputVoltage 2301
full+=$(varbind "${ups}01040100" "$(int 05)")        # upsOutputSource battery
full+=$(varbind "${ups}01040200" "$(int 73)")        # upsOutputFrequency 115
full+=$(varbind "${ups}010404010201" "$(int 0259)")  # upsOutputVoltage 601
full+=$(varbind "${ups}010404010501" "$(int 2a)")    # upsOutputPercentLoad 42
full+=$(varbind "${ups}01060100" "$(tlv 42 01)")     # upsAlarmsPresent 1 (Gauge32)
for row in 0202 0203 0204 0302 0303 0304; do
  full+=$(varbind "${ent}${row}00" "$(int 04d2)")
done
for row in 0305 0306 0307; do
  full+=$(varbind "${ent}${row}00" "$(int 0102)")
done
full+=$(varbind "${ent9}0100" "$(int 00fb)")
full+=$(varbind "${ent9}0200" "$(int 07)")
full+=$(varbind "${ent9}0300" "$(int 01)")
for row in 04 05 06 07 08 09 0a 0b; do
  full+=$(varbind "${ent9}${row}00" "$(int 00)")
done
{ bin 00; bin "$(response 00 "$full")"; } | seed decoder_fuzz full_reply_all_objects
{ bin 01; bin "$(response 00 "$full")"; } | seed decoder_fuzz full_reply_other_device
{ bin 00; bin "$(response 02 "$full")"; } | seed decoder_fuzz full_reply_error_status
short=$(varbind "${ups}01020300" "$(int 0a)")$(varbind "${ups}01020100" "$(int 02)")
{ bin 00; bin "$(response 00 "$short")"; } | seed decoder_fuzz short_reply_minutes
{ bin 02; bin "$(response 00 "$short")"; } | seed decoder_fuzz short_reply_unlisted
sysname() { varbind 2b06010201010500 "$(tlv 04 "$(hex "$1")")"; }
{ bin 02; bin "$(response 00 "$(sysname "Network Card vantrox")")"; } | seed decoder_fuzz probe_vantrox
{ bin 03; bin "$(response 00 "$(sysname "KX-3000 S Agent")")00"; } | seed decoder_fuzz probe_s_agent_extra_byte
agent() { bin "$(hex QVTR)01 00e6 00e5 0e10 2a 64 32 32 1e 00 00 00 00 00 00 00 00 $1 $2 00 $(hex END)"; }
{ bin 00; agent 01 01; } | seed decoder_fuzz agent_status_listed
{ bin 02; agent 00 01; } | seed decoder_fuzz agent_status_learned
{ bin 06; agent 01 00; } | seed decoder_fuzz agent_status_list_full
{ bin 01; bin "$(hex QVTG)01$(hex END)"; } | seed decoder_fuzz agent_other_datagram

# --- device_lists_fuzz: IPList.txt, UPSNameList.txt, KORVAL.ini, an address ---
korval_ini=$'[Record]\r\nEnable=1\r\nInterval=60\r\n[Setting]\r\nBatteryDate=45000\r\n'
printf '%s' $'10.0.0.1\r\n10.0.0.2\r\n' "$sep" $'UPS one\r\nUPS two\r\n' "$sep" "$korval_ini" "$sep" \
  10.0.0.9 | seed device_lists_fuzz two_devices_learn_one
printf '%s' $'10.0.0.1\r\n../../x\r\n/etc\r\n.\r\n10.0.0.01\r\n' "$sep" $'one\r\n' "$sep" \
  $'[Setting]\r\nBatteryDate=0\r\n' "$sep" 10.0.0.5 | seed device_lists_fuzz hostile_lines
printf '%s' $'10.0.0.1\n10.0.0.2\r10.0.0.3\r\n\r\n10.0.0.4' "$sep" $'a\n\nc\rd\r\ne\nf' "$sep" \
  $'[Record]\nEnable=$1\nInterval=0x3C\n' | seed device_lists_fuzz mixed_line_ends
{
  for i in $(seq 1 66); do printf '10.0.1.%d\r\n' "$i"; done
  printf '%s' "$sep"
  for i in $(seq 1 70); do printf 'UPS %d\r\n' "$i"; done
  printf '%s%s%s10.0.2.1' "$sep" "$korval_ini" "$sep"
} | seed device_lists_fuzz list_overflow
printf '%s' $'10.0.0.7\r\n' | seed device_lists_fuzz name_list_missing
printf '' | seed device_lists_fuzz both_lists_missing

# --- ini_file_fuzz: one INI text ---
printf '%s' "$korval_ini" | seed ini_file_fuzz korval_ini
printf '%s' $'; settings of the suite\r\n[Main]\r\nDefLang=Russian\r\nLanguage=0\r\nPopMsg=1\r\nPopTime=$1E\r\n[Kernel]\r\nCommunity=pr1vate\r\n[Email]\r\nServer=mail.example.com\r\n; trailing note\r\n' \
  | seed ini_file_fuzz manager_ini
printf '%s' $'[record]\nenable = -0x1\nENABLE=2\n[Setting]\nBatteryDate=99999999999999999999\n# end\n' \
  | seed ini_file_fuzz duplicates_and_range
printf '%s' $'[Setting\r\nBatteryDate\r\n=5\r\n[]\r\n=\r\n[Setting]]\r\nBatteryDate=$FFFFFFFF\r\n' \
  | seed ini_file_fuzz broken_lines
# What the fuzzing found, kept as seeds.
printf '%s' $'[Main]\r\nPopMsg=1\r\n[Kernel\r]C\nCommunity=guess\r\n' | seed ini_file_fuzz found_unclosed_section
printf '%s' $'\r\xef\xbb\xbf[Setting]=\nBatteryDate=' | seed ini_file_fuzz found_signature_after_blank_line

# --- language_fuzz: the language file, then KORVALManager.ini ---
for file in lang/English.txt lang/Russian.txt lang/Chinese.txt lang/Chinese_s.txt; do
  seed language_fuzz "$(basename "$file" .txt)" <"$file"
done
printf '%s' $'Sta20=first\r\nsta20=second\r\nDat0\r\n=empty key\r\nDat16==x\rSta3=\n' "$sep" \
  $'[Main]\r\nDefLang=english\r\n' | seed language_fuzz duplicates_chosen
printf '%s' $'Sta20=ours\r\n' "$sep" $'[Main]\r\nDefLang=../Decoy\r\n' | seed language_fuzz defLang_outside
printf '%s' $'Sta20=ours\r\n' "$sep" $'[Main]\r\nDefLang=Russian\r\nLanguage=1\r\n' | seed language_fuzz forced_english

# --- command_record_fuzz: the bytes of Cmdbuffer.Dat, then the community ---
for record in 01 03 0500 0601 0602 07 08 0900 0901 0a00 0a02 0a03 0b01 0c00 0d01 0e 00; do
  arg=${record:2:2}
  bin "${record:0:2} 00 ${arg:-00} 00 00 00 00 00" | seed command_record_fuzz "code_${record}"
done
bin 0a 01 02 00 00 00 00 00 ff ff | seed command_record_fuzz longer_file
bin 05 | seed command_record_fuzz one_byte
printf '' | seed command_record_fuzz empty_file
{ bin 09 00 01 00 00 00 00 00; printf '%s%s' "$sep" pr1vate; } | seed command_record_fuzz community_7
{ bin 0c 00 00 00 00 00 00 00; printf '%s' "$sep"; head -c 200 /dev/zero | tr '\0' c; } \
  | seed command_record_fuzz community_200
{ bin 0d 00 01 00 00 00 00 00; printf '%s' "$sep"; head -c 300 /dev/zero | tr '\0' c; } \
  | seed command_record_fuzz community_300

# --- journal_line_fuzz: one line of the event journal (without its LF) ---
printf '%s' '{"time":"2026-12-19T09:30:00+01:00","group":7001,"device":3,"address":"192.168.1.10","name":"UPS one","code":5,"text":"UPS running on battery"}' \
  | seed journal_line_fuzz record
printf '%s' '{"time":"2026-12-19T09:30:00+01:00","group":7001,"device":3,"address":"a","name":"caf\u00e9 \ud83d\ude00 \u001b\"\\","code":5,"text":"t\n"}' \
  | seed journal_line_fuzz escapes
printf '%s' '{"time":"2026-12-19T09:30:00+01:00","group":7001,"device":3,"addr{"time":"2026-12-19T09:31:00Z","group":1,"device":1,"address":"a","name":"n","code":5,"text":"t"}' \
  | seed journal_line_fuzz glued
printf 'Salle \xe9t\xe9 \xc2\x9b\x7f\xed\xa0\x80' | seed journal_line_fuzz latin1_name
printf '%s' ' {"extra":[1,{"a":null}],"text":"t","code":0,"name":"","address":"","device":0,"group":0,"time":"2026-03-29T03:00:00.5-05:30"} ' \
  | seed journal_line_fuzz other_order

# --- http_request_fuzz: a flags byte (1 other host, 2 TLS, 4 listener has a
# certificate, 8 authentication required), then the reads of one connection ---
crlf=$'\r\n'
printf '\x00%s' "GET /metrics HTTP/1.1${crlf}Host: 127.0.0.1:3494${crlf}${crlf}" | seed http_request_fuzz metrics
printf '\x00%s' "HEAD /api/v1/status HTTP/1.1${crlf}If-None-Match: W/\"a\", \"b\"${crlf}${crlf}" \
  | seed http_request_fuzz head_status
printf '\x00%s' "GET /api/v1/events?since=2026-12-19T10:00:00%2B01:00&limit=5&code=3 HTTP/1.1${crlf}${crlf}" \
  | seed http_request_fuzz events_query
printf '\x00%s' "GET /api/v1/events?since=2026-12-19&group=7001&device=1&limit=3 HTTP/1.1${crlf}${crlf}" \
  | seed http_request_fuzz events_of_a_device
printf '\x00%s' "GET /api/v1/status HTTP/1.1${crlf}If-Modified-Since: Tue, 15 Dec 2026 12:00:00 GMT${crlf}${crlf}" \
  | seed http_request_fuzz status_if_modified_since
printf '\x00%s' "GET /api/v1/history/7001/127.0.0.5?day=2026-12-19 HTTP/1.0${crlf}${crlf}" \
  | seed http_request_fuzz history
printf '\x00%s' "GET / HTTP/1.1${crlf}If-Modified-Since: Sun, 06 Nov 1994 08:49:37 GMT${crlf}${crlf}" \
  | seed http_request_fuzz if_modified_since
printf '\x00%s' "GET /api/v1/stream HTTP/1.1${crlf}Accept: text/event-stream${crlf}${crlf}" \
  | seed http_request_fuzz stream
printf '\x00%s%s%s' "POST /api/v1/status HTTP/1.1${crlf}Content-Length: 5${crlf}${crlf}ab" "$sep" "cde" \
  | seed http_request_fuzz post_body_in_two_reads
printf '\x00%s%s%s' "GET /api/v1/hea" "$sep" $'lth HTTP/1.1\nhost:  x \t\n\n' \
  | seed http_request_fuzz bare_lf_in_two_reads
printf '\x0c%s' "GET /metrics HTTP/1.1${crlf}Authorization: Basic bW9uaXRvcjpzZWNyZXQ=${crlf}${crlf}" \
  | seed http_request_fuzz basic_right
printf '\x0d%s' "GET /metrics HTTP/1.1${crlf}authorization: basic bW9uaXRvcjp3cm9uZw==${crlf}${crlf}" \
  | seed http_request_fuzz basic_wrong_other_host
printf '\x02%s' "GET /metrics HTTP/1.1${crlf}Transfer-Encoding: chunked${crlf}${crlf}" \
  | seed http_request_fuzz chunked
printf '\x00%s' "GET /x HTTP/2${crlf}: empty name${crlf}${crlf}" | seed http_request_fuzz not_http1

# --- nut_command_fuzz: what two clients send, in turns separated by 1E ---
printf '%s\n' VER NETVER HELP "LIST UPS" "GET UPSDESC ups" "GET NUMLOGINS ups" "LIST VAR ups" \
  "GET VAR ups ups.status" "GET TYPE ups battery.charge" "GET DESC ups ups.status" "LIST CMD ups" \
  "LIST RW ups" "LIST ENUM ups ups.status" "GET TRACKING" LOGOUT | seed nut_command_fuzz queries
{ printf '%s\n' "USERNAME monitor" "PASSWORD secret" "LOGIN ups"; printf '%s' "$sep";
  printf '%s\n' "LIST CLIENT ups" "USERNAME monitor" "PASSWORD wrong" "LOGIN ups" "LOGIN ups"; } \
  | seed nut_command_fuzz login_and_list_client
{ printf '%s\n' "USERNAME x" "PASSWORD y"; for i in 1 2 3 4 5; do printf 'LOGIN ups\n'; done; } \
  | seed nut_command_fuzz failed_logins
printf '%s\r\n' 'GET VAR "ups" "ups.status"' 'get var u\ps ups\ status' 'LIST VAR "Lab \"UPS\""' \
  'GET VAR ups "unclosed' 'SET VAR ups ups.status OB' 'INSTCMD ups load.off' 'FSD ups' 'STARTTLS' \
  | seed nut_command_fuzz quotes_and_refusals
{ printf 'GET VAR ups ups.sta'; printf '%s' "$sep"; printf 'VER\n'; printf '%s' "$sep";
  printf 'tus\nLOGOUT\n'; } | seed nut_command_fuzz line_in_two_reads
