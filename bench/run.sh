#!/bin/bash
# Runs every benchmark of the tree and prints the figures against the
# kernel's targets (bench/README.md):
#   1. decoding a full reply: at most 2 us              bench_protocol
#   2. one tick, 64 logging devices, tmpfs: at most 50 us of CPU, and the
#      system calls of a tick                           bench_kernel, syscalls.sh
#   3. 64 devices for 10 minutes: resident at most 4 MiB, private dirty at
#      most 512 KiB, no growth                          kernel/memory.sh
#   4. 20,000 datagrams a second for 30 s: ticks 1 s +- 50 ms, listed devices
#      still decoded                                    korval_flood
#   5. the bridge's web API with 64 devices: /api/v1/status under 5 ms, 16
#      open pages under 1 % of a core and 16 MiB      korval_web_load
#   6. the real process's steady tick, 64 devices: at most 1.5 times the CPU
#      of its floor (the same system calls in C), both counted in one run
#                                                       kernel/tick_cpu.sh
#   7. wrong passwords from 200 addresses: NUT answers in under 5 ms
#      (median), a right login is still taken          korval_auth_flood
#
#   bench/run.sh [--quick] [--build DIR]
#
# --quick shortens the real-process runs (3 minutes of memory, 8 devices for
# the system calls, 10 s of flood) for a check; the figures of the README
# come from a full run. --build: the build folder (default build-bench of the
# tree), configured and built here. Needs root (the devices bind ports 161 and
# 2601 on 127.0.5.x and 127.0.6.x), strace, perf and a tmpfs on /dev/shm.
# Takes about 16 minutes.
set -u
here=$(cd "$(dirname "$0")" && pwd)
tree=$(cd "$here/.." && pwd)
build=$tree/build-bench
quick=0
while [ $# -gt 0 ]; do
  case $1 in
    --quick) quick=1; shift ;;
    --build) build=$2; shift 2 ;;
    *) echo "usage: $0 [--quick] [--build DIR]" >&2; exit 2 ;;
  esac
done

targets="bench_protocol bench_kernel korval_flood korval_tick_floor korval_tick_floor_asio KORVALcore upssim korval_web_load korval_auth_flood KORVALbridge"
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$tree" -B "$build" -G Ninja >/dev/null || exit 2
fi
# shellcheck disable=SC2086
cmake --build "$build" --target $targets -- -j8 >"$build/bench-build.log" 2>&1 || {
  tail -20 "$build/bench-build.log" >&2
  exit 2
}
bin=$build/bin
out=$(mktemp -d "${TMPDIR:-/tmp}/korval-run.XXXXXX")
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null; done
  rm -rf "$out"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

if [ "$quick" = 1 ]; then
  # Three minutes: every one of 64 devices has had its agent poll by then.
  memory_args=(--minutes 3) syscalls_args=(--devices 8 --ticks 8) flood_args=(--seconds 10 --calm 5)
  tick_args=(--devices 16 --seconds 32 --runs 3)
else
  memory_args=() syscalls_args=() flood_args=() tick_args=(--runs 5)
fi

# The real-process runs each have their own addresses and group port, so they
# run side by side while the in-process benchmarks take their figures.
"$here/kernel/memory.sh" --bin "$bin" "${memory_args[@]}" >"$out/memory.txt" 2>&1 &
pids+=($!)
memory_pid=$!
"$here/kernel/syscalls.sh" --bin "$bin" "${syscalls_args[@]}" >"$out/syscalls.txt" 2>&1 &
pids+=($!)
syscalls_pid=$!
"$here/kernel/tick_cpu.sh" --bin "$bin" "${tick_args[@]}" >"$out/tick_cpu.txt" 2>&1 &
pids+=($!)
tick_pid=$!

results=()
verdict() { # name ok text
  results+=("$([ "$2" = 0 ] && echo pass || echo FAIL)  $1: $3")
}

# Google Benchmark's console table for the reader, its CSV for the verdict:
# CPU time (column 4) of one benchmark, in microseconds.
cpu_us() { # csv name
  awk -F, -v n="$2" '{ gsub(/"/, "") } $1 == n {
      f = ($5 == "ns") ? 0.001 : ($5 == "ms") ? 1000 : 1; printf "%.3f", $4 * f }' "$1"
}
within() { awk -v a="$1" -v b="$2" 'BEGIN { exit !(a != "" && a <= b) }'; }

echo "== 1. decoder (bench_protocol)"
"$bin/bench_protocol" --benchmark_out="$out/protocol.csv" --benchmark_out_format=csv 2>&1 |
  grep -v '^\*\*\*WARNING'
decode=$(cpu_us "$out/protocol.csv" BM_DecodeFullPollBReply)
within "$decode" 2
verdict "decoding the 491-byte full poll B reply" $? "$decode us (limit 2 us)"

echo
echo "== 2. one tick, 64 logging devices on tmpfs (bench_kernel)"
"$bin/bench_kernel" --benchmark_out="$out/kernel.csv" --benchmark_out_format=csv 2>&1 |
  grep -v '^\*\*\*WARNING'
for arg in 0 1; do
  tick=$(cpu_us "$out/kernel.csv" "BM_Tick64DevicesLogging/command_file:$arg")
  within "$tick" 50
  verdict "CPU per tick, command file $([ $arg = 1 ] && echo present || echo missing)" $? \
    "$tick us (limit 50 us)"
done

echo
echo "== 4. flood of the group port (korval_flood)"
"$bin/korval_flood" --bin "$bin" "${flood_args[@]}"
verdict "ticks and decoding under a flood" $? "see above"

echo
echo "== 5. the bridge's web API and 16 open pages (korval_web_load)"
"$bin/korval_web_load" --seconds "$([ $quick = 1 ] && echo 20 || echo 60)"
verdict "status answer time, 16 pages' CPU and memory" $? "see above"

echo
echo "== 7. wrong passwords from 200 addresses (korval_auth_flood)"
"$bin/korval_auth_flood" --seconds "$([ $quick = 1 ] && echo 10 || echo 30)"
verdict "NUT under a flood of wrong passwords, a right login taken" $? "see above"

echo
echo "== 2. system calls of a tick (syscalls.sh)"
wait "$syscalls_pid"
syscalls_status=$?
cat "$out/syscalls.txt"
verdict "system calls of a tick traced" "$syscalls_status" "see above"

echo
echo "== 6. the real process's steady tick against its floor (tick_cpu.sh)"
wait "$tick_pid"
tick_status=$?
cat "$out/tick_cpu.txt"
verdict "CPU per tick at most 1.5 times the floor" "$tick_status" "see above"

echo
echo "== 3. memory of the real process (memory.sh)"
wait "$memory_pid"
memory_status=$?
cat "$out/memory.txt"
verdict "resident and private dirty memory" "$memory_status" "see above"
pids=()

echo
echo "== summary"
failed=0
for line in "${results[@]}"; do
  echo "  $line"
  case $line in FAIL*) failed=1 ;; esac
done
exit "$failed"
