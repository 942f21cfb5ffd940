#!/bin/bash
# CPU of a real KORVALcore's steady one-second tick against its floor, in one
# run: 64 agent devices (upssim on 127.0.6.1..64), logging on for all, data
# root on tmpfs. Once every device writes samples, korval_tick_floor (the
# system calls a tick cannot do without, in plain C) starts beside the kernel
# and `perf stat` counts the task clock of both over the same seconds.
# Prints the CPU per tick of each and their ratio; fails above the limit.
# Also counted, and only shown: a second floor with --with-reply, which also
# receives an answer to its datagram and appends a sample to a day file, the
# least that a tick with a logging device can cost; and korval_tick_floor_asio,
# those same calls waited for through Asio's reactor (the least an Asio
# program pays for them).
#
#   tick_cpu.sh [--seconds N] [--runs N] [--devices N] [--limit R] [--port P] [--net A.B.C]
#               [--cpu N] [--bin DIR]
#
# --seconds: how long both are counted (default 64: every device polled once);
# --runs: how many such counts follow each other (default 1); each is
# printed, and with more than one the median ratio is the one judged, since
# the load of a shared machine moves single runs by a quarter and more;
# --limit: the highest ratio kernel/floor that passes (default 1.5); --net:
# the devices' addresses are A.B.C.1.. (default 127.0.6), so that two runs
# (two builds side by side) can go at once with two ports and two nets.
# --cpu: a CPU to bind the kernel and the floor to, so that both meet the
# same load of a shared machine (unbound, two floors started together differed
# by a quarter); bound, the kernel shares that CPU with the load there and
# pays more for its second wake-up (the reply). Default: unbound.
set -u
here=$(cd "$(dirname "$0")" && pwd)
. "$here/group.sh"

cpu= seconds=64 runs=1 devices=64 limit=1.5 port=7513 net=127.0.6 first=1 bin="$here/../../build-bench/bin"
while [ $# -gt 0 ]; do
  case $1 in
    --seconds) seconds=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --devices) devices=$2; shift 2 ;;
    --limit) limit=$2; shift 2 ;;
    --port) port=$2; shift 2 ;;
    --net) net=$2; shift 2 ;;
    --cpu) cpu=$2; shift 2 ;;
    --bin) bin=$2; shift 2 ;;
    *) echo "usage: $0 [--seconds N] [--runs N] [--devices N] [--limit R] [--port P] [--net A.B.C] [--cpu N] [--bin DIR]" >&2; exit 2 ;;
  esac
done
command -v perf >/dev/null || { echo "tick_cpu.sh: perf is not installed (linux-perf)" >&2; exit 2; }
for floor in korval_tick_floor korval_tick_floor_asio; do
  [ -x "$bin/$floor" ] || { echo "tick_cpu.sh: $bin/$floor is missing" >&2; exit 2; }
done
export KORVAL_NET=$net
korval_launch tick_cpu.sh "$port" "$devices" "$bin" "$first"
floor_pid=
reply_pid=
asio_pid=
trap 'korval_stop $floor_pid $reply_pid $asio_pid; korval_cleanup' EXIT

# As syscalls.sh: every device logs, then one more round.
limit_wait=$((devices * 12 + 30))
waited=0
while [ "$(korval_day_files "$data" "$port")" -lt "$devices" ]; do
  [ "$waited" -ge "$limit_wait" ] && { echo "tick_cpu.sh: the devices did not start logging within ${limit_wait}s" >&2; exit 1; }
  kill -0 "$core_pid" 2>/dev/null || { echo "tick_cpu.sh: KORVALcore ended" >&2; cat "$prog/core.out" >&2; exit 1; }
  sleep 1
  waited=$((waited + 1))
done
sleep "$devices"

mkdir -p "$data/floor" "$data/floor2" "$data/floor3"
bind=()
if [ -n "$cpu" ]; then
  taskset -pc "$cpu" "$core_pid" >/dev/null || { echo "tick_cpu.sh: cannot bind KORVALcore to CPU $cpu" >&2; exit 2; }
  bind=(taskset -c "$cpu")
fi
"${bind[@]}" "$bin/korval_tick_floor" "$data/floor" &
floor_pid=$!
"${bind[@]}" "$bin/korval_tick_floor" --with-reply "$data/floor2" &
reply_pid=$!
"${bind[@]}" "$bin/korval_tick_floor_asio" "$data/floor3" &
asio_pid=$!
sleep 2

# The task clock in milliseconds of one process over the seconds counted.
count() { # pid output
  perf stat -x, -e task-clock -p "$1" -o "$2" -- sleep "$seconds" >/dev/null 2>&1
}
ms() { awk -F, '$3 ~ /^task-clock/ { print $1 }' "$1"; }
printf 'KORVALcore, %d agent devices logging, %d s counted by perf stat (task clock)%s, %d run(s)\n' \
  "$devices" "$seconds" "${cpu:+, both on CPU $cpu}" "$runs"
ratios=
for run in $(seq 1 "$runs"); do
  count "$core_pid" "$prog/core.perf" &
  core_count=$!
  count "$floor_pid" "$prog/floor.perf" &
  floor_count=$!
  count "$reply_pid" "$prog/reply.perf" &
  reply_count=$!
  count "$asio_pid" "$prog/asio.perf" &
  asio_count=$!
  wait "$core_count" "$floor_count" "$reply_count" "$asio_count"
  core_ms=$(ms "$prog/core.perf")
  floor_ms=$(ms "$prog/floor.perf")
  reply_ms=$(ms "$prog/reply.perf")
  asio_ms=$(ms "$prog/asio.perf")
  [ -n "$core_ms" ] && [ -n "$floor_ms" ] && [ -n "$reply_ms" ] && [ -n "$asio_ms" ] || {
    echo "tick_cpu.sh: perf counted nothing:" >&2
    cat "$prog/core.perf" "$prog/floor.perf" "$prog/reply.perf" "$prog/asio.perf" >&2
    exit 1
  }
  kill -0 "$core_pid" 2>/dev/null || { echo "tick_cpu.sh: KORVALcore ended" >&2; exit 1; }
  awk -v c="$core_ms" -v f="$floor_ms" -v r="$reply_ms" -v a="$asio_ms" -v s="$seconds" -v run="$run" 'BEGIN {
    printf "  run %d: kernel tick %6.1f us CPU, floor tick %6.1f us (korval_tick_floor), ratio %.2f;", \
      run, c * 1000 / s, f * 1000 / s, c / f
    printf " floor with reply and sample %6.1f us (%.2f of the floor),", r * 1000 / s, r / f
    printf " the same through Asio %6.1f us (%.2f)\n", a * 1000 / s, a / f
  }'
  ratio=$(awk -v c="$core_ms" -v f="$floor_ms" 'BEGIN { printf "%.4f", c / f }')
  ratios="$ratios $ratio"
done
echo "$ratios" | tr ' ' '\n' | grep . | sort -n | awk -v limit="$limit" '
  { r[NR] = $1 }
  END {
    median = NR % 2 ? r[(NR + 1) / 2] : (r[NR / 2] + r[NR / 2 + 1]) / 2
    printf "  %s  ratio %.2f%s (limit %.2f)\n", (median <= limit ? "pass" : "FAIL"), median,
      (NR > 1 ? sprintf(", the median of %d; lowest %.2f, highest %.2f", NR, r[1], r[NR]) : ""), limit
    exit !(median <= limit)
  }'
