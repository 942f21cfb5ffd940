#!/bin/sh
# Starts net-snmp's snmpd with the fixed UPS values of snmpd.conf on
# 127.0.4.1:161, sends it one of the kernel's requests and prints the reply as
# hex lines. Needs root (port 161).
#
#   capture.sh <snmpd_capture binary> full-b          full poll B, all objects served
#   capture.sh <snmpd_capture binary> probe           the system-name probe
#   capture.sh <snmpd_capture binary> missing-object  full poll B with 9.1.11 not served
#   capture.sh <snmpd_capture binary> check <kind> <fixture>
#                                       capture again and compare with a fixture
set -eu
if [ "$(id -u)" != 0 ] || [ ! -x /usr/sbin/snmpd ]; then
  echo "needs root and /usr/sbin/snmpd" >&2
  exit 77
fi
tool=$1
kind=$2
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
pid=
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

fixture=
if [ "$kind" = check ]; then
  kind=$3
  fixture=$4
fi
case "$kind" in
  full-b | probe) cp "$here/snmpd.conf" "$work/snmpd.conf" ;;
  missing-object) grep -v '935.1.1.1.9.1.11.0' "$here/snmpd.conf" >"$work/snmpd.conf" ;;
  *) echo "unknown kind $kind" >&2; exit 2 ;;
esac

MIBS= MIBDIRS=/nonexistent /usr/sbin/snmpd -f -C -c "$work/snmpd.conf" -Lf "$work/snmpd.log" \
  -p "$work/snmpd.pid" 2>"$work/stderr" &
pid=$!

request=
[ "$kind" = probe ] && request=probe
"$tool" 127.0.4.1 127.0.4.2 $request >"$work/reply.hex"

if [ -z "$fixture" ]; then
  cat "$work/reply.hex"
else
  grep -v '^#' "$fixture" | tr -s ' \n' '  ' | sed 's/ *$//' >"$work/expected"
  tr -s ' \n' '  ' <"$work/reply.hex" | sed 's/ *$//' >"$work/actual"
  if ! cmp -s "$work/expected" "$work/actual"; then
    echo "snmpd answered differently from $fixture:" >&2
    cat "$work/reply.hex" >&2
    exit 1
  fi
fi
