#!/bin/bash
# The system calls of a real KORVALcore's ticks in steady state: 64 agent
# devices (upssim on 127.0.5.65..128), logging on for all, data root on tmpfs.
# Waits until every device writes samples to its day file, then traces the
# running kernel with strace for a number of ticks and prints the calls per
# tick (strace -c, divided by the ticks seen) and the calls of one tick.
#
#   syscalls.sh [--devices N] [--ticks N] [--port P] [--first N] [--bin DIR]
#
# --ticks: how long strace -c watches, in seconds (default 64); --first: the
# devices are 127.0.5.N.. (default 65).
set -u
here=$(cd "$(dirname "$0")" && pwd)
. "$here/group.sh"

devices=64 ticks=64 port=7512 first=65 bin="$here/../../build-bench/bin"
while [ $# -gt 0 ]; do
  case $1 in
    --devices) devices=$2; shift 2 ;;
    --ticks) ticks=$2; shift 2 ;;
    --port) port=$2; shift 2 ;;
    --first) first=$2; shift 2 ;;
    --bin) bin=$2; shift 2 ;;
    *) echo "usage: $0 [--devices N] [--ticks N] [--port P] [--first N] [--bin DIR]" >&2; exit 2 ;;
  esac
done
command -v strace >/dev/null || { echo "syscalls.sh: strace is not installed" >&2; exit 2; }
korval_launch syscalls.sh "$port" "$devices" "$bin" "$first"

# Each device needs about eight visits (identification, the settle visits,
# month folder, day file) before it logs; one more round makes every day
# file hold samples.
limit=$((devices * 12 + 30))
waited=0
while [ "$(korval_day_files "$data" "$port")" -lt "$devices" ]; do
  [ "$waited" -ge "$limit" ] && { echo "syscalls.sh: the devices did not start logging within ${limit}s" >&2; exit 1; }
  kill -0 "$core_pid" 2>/dev/null || { echo "syscalls.sh: KORVALcore ended" >&2; cat "$prog/core.out" >&2; exit 1; }
  sleep 1
  waited=$((waited + 1))
done
sleep "$devices"

trace() { # seconds output options...
  local seconds=$1 out=$2
  shift 2
  timeout -s INT "$seconds" strace -f -p "$core_pid" -o "$out" "$@" 2>/dev/null
  return 0
}
trace "$ticks.5" "$prog/count.txt" -c
trace 3.5 "$prog/trace.txt" -s 0 -e trace=all

# Ticks seen: each writes "DisData.Dat" once, and nothing else uses pwrite.
seen=$(awk '$NF == "pwrite64" { print $4 }' "$prog/count.txt")
[ -n "$seen" ] && [ "$seen" -gt 0 ] || { echo "syscalls.sh: no tick seen by strace" >&2; exit 1; }
printf 'KORVALcore, %d agent devices logging, strace -c -f for %s s: %s ticks\n' "$devices" "$ticks" "$seen"
awk -v t="$seen" '
  /^-+ / { rule++; next }
  rule == 1 && NF >= 5 {
    name = $NF; calls = $4; errors = (NF == 6) ? $5 : 0
    printf "  %-16s %6.2f per tick", name, calls / t
    if (errors > 0) printf " (%.2f failing)", errors / t
    printf "\n"
  }' "$prog/count.txt"

# One whole tick: from the end of one write of "DisData.Dat" to the end of the next.
echo "one tick (the data root shown as <data>/):"
awk -v root="$data/" '
  { sub(/^[0-9]+ +/, ""); gsub(root, "<data>/") }
  marks >= 1 && marks < 2 { print "  " $0 }
  /^pwrite64\(.*5120, 0\)/ { closing = 1; next }
  closing && /^close\(/ { closing = 0; marks++ }' "$prog/trace.txt"
