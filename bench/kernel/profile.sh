#!/bin/bash
# Where a real KORVALcore's steady tick spends its CPU: 64 agent devices
# (upssim on 127.0.7.1..64), logging on for all, data root on tmpfs. Once every
# device writes samples, `perf record` samples the kernel's task clock every
# 10 us of CPU (user and system) for a number of seconds; prints the functions
# by their own share, then by their callers' share. The program built with
# debug information (RelWithDebInfo, the benchmark build) names its functions.
#
#   profile.sh [--seconds N] [--devices N] [--port P] [--bin DIR] [--keep FILE]
#
# --keep: also keep perf's data file as FILE (for perf report by hand).
set -u
here=$(cd "$(dirname "$0")" && pwd)
. "$here/group.sh"

seconds=64 devices=64 port=7514 first=1 keep= bin="$here/../../build-bench/bin"
while [ $# -gt 0 ]; do
  case $1 in
    --seconds) seconds=$2; shift 2 ;;
    --devices) devices=$2; shift 2 ;;
    --port) port=$2; shift 2 ;;
    --bin) bin=$2; shift 2 ;;
    --keep) keep=$2; shift 2 ;;
    *) echo "usage: $0 [--seconds N] [--devices N] [--port P] [--bin DIR] [--keep FILE]" >&2; exit 2 ;;
  esac
done
command -v perf >/dev/null || { echo "profile.sh: perf is not installed (linux-perf)" >&2; exit 2; }
export KORVAL_NET=127.0.7
korval_launch profile.sh "$port" "$devices" "$bin" "$first"

limit=$((devices * 12 + 30))
waited=0
while [ "$(korval_day_files "$data" "$port")" -lt "$devices" ]; do
  [ "$waited" -ge "$limit" ] && { echo "profile.sh: the devices did not start logging within ${limit}s" >&2; exit 1; }
  kill -0 "$core_pid" 2>/dev/null || { echo "profile.sh: KORVALcore ended" >&2; cat "$prog/core.out" >&2; exit 1; }
  sleep 1
  waited=$((waited + 1))
done
sleep "$devices"

perf record -q -e cpu-clock -c 10000 -g -p "$core_pid" -o "$prog/perf.data" -- sleep "$seconds" \
  >/dev/null 2>"$prog/perf.err" || { cat "$prog/perf.err" >&2; exit 1; }
[ -n "$keep" ] && cp "$prog/perf.data" "$keep"
report() { # options...
  perf report -i "$prog/perf.data" --stdio "$@" 2>/dev/null
}
samples=$(report --no-children | awk '/^# Samples:/ { print $3; exit }')
printf 'KORVALcore, %d agent devices logging, %s s, %s samples of 10 us of CPU\n' \
  "$devices" "$seconds" "${samples:-no}"
echo "== by own share"
report --no-children --sort dso,symbol -g none --percent-limit 1 |
  grep -v '^#' | grep -v '^$' | sed 's/ *$//' | cut -c1-100 | head -n 40
echo "== with what they call (the tick's steps)"
report --children --sort symbol -g none --percent-limit 3 |
  grep -v '^#' | grep -v '^$' | sed 's/ *$//' | cut -c1-100 | head -n 50
