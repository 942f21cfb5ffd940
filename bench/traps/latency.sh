#!/bin/bash
# Trap-to-event-line time in a group of 64, beside the time without traps,
# and the flood case: real KORVALcore, KORVALtrap and upssim (64 agent
# devices on 127.0.35.1-64, group port 17035, the receiver on 127.0.0.1),
# through the system test binary's Bench and Flood cases.
#
#   bench/traps/latency.sh [--rounds N] [--flood-seconds S] [--build DIR]
#
# --rounds: changes measured with traps (each device goes on battery and
# back, so 2 N lines); without traps a quarter of them (each takes up to two
# rounds of 64 s). --flood-seconds: how long 64 devices send 100 traps a
# second each (default 60; 0 for none). The group needs about 5.5 minutes to
# settle first; a full run takes about 12 minutes.
set -u
here=$(cd "$(dirname "$0")" && pwd)
tree=$(cd "$here/../.." && pwd)
build=$tree/build
rounds=8
flood=60
while [ $# -gt 0 ]; do
  case $1 in
    --rounds) rounds=$2; shift 2 ;;
    --flood-seconds) flood=$2; shift 2 ;;
    --build) build=$2; shift 2 ;;
    *) echo "usage: $0 [--rounds N] [--flood-seconds S] [--build DIR]" >&2; exit 2 ;;
  esac
done
cmake --build "$build" --target trap_system_tests >/dev/null || exit 2
filter='TrapsInAGroupOf64.Device63*:TrapsInAGroupOf64.Bench'
if [ "$flood" -gt 0 ]; then
  filter="$filter:TrapsInAGroupOf64.Flood"
  export KORVAL_TRAP_FLOOD_SECONDS=$flood
fi
KORVAL_TRAP_BENCH=$rounds "$build/bin/trap_system_tests" --gtest_filter="$filter" |
  tee /dev/stderr | grep '^MEASURE:'
