#!/bin/bash
# Memory of a real KORVALcore serving 64 agent devices (played by upssim on
# 127.0.5.1..64), logging on for all, data root on tmpfs. Samples
# /proc/PID/smaps_rollup one minute after the start and again at the end, and
# checks: resident at most 4096 kB, private dirty at most 512 kB, and neither
# grown between the two samples.
#
#   memory.sh [--minutes N] [--devices N] [--port P] [--first N] [--bin DIR]
#
# --minutes: length of the run (default 10; the first sample is at minute 1,
# or half-way for runs shorter than two minutes). --first: the devices are
# 127.0.5.N.. (default 1). --bin: the folder holding
# KORVALcore, English.txt and upssim (default build-bench/bin of the tree).
set -u
here=$(cd "$(dirname "$0")" && pwd)
. "$here/group.sh"

minutes=10 devices=64 port=7511 first=1 bin="$here/../../build-bench/bin"
while [ $# -gt 0 ]; do
  case $1 in
    --minutes) minutes=$2; shift 2 ;;
    --devices) devices=$2; shift 2 ;;
    --port) port=$2; shift 2 ;;
    --first) first=$2; shift 2 ;;
    --bin) bin=$2; shift 2 ;;
    *) echo "usage: $0 [--minutes N] [--devices N] [--port P] [--first N] [--bin DIR]" >&2; exit 2 ;;
  esac
done
korval_launch memory.sh "$port" "$devices" "$bin" "$first"

# Fields of smaps_rollup in kB: resident, private dirty, anonymous.
sample() {
  kill -0 "$core_pid" 2>/dev/null || { echo "memory.sh: KORVALcore ended:" >&2; cat "$prog/core.out" >&2; exit 1; }
  awk '$1 == "Rss:" { r = $2 } $1 == "Private_Dirty:" { d = $2 } $1 == "Anonymous:" { a = $2 }
       END { print r, d, a }' "/proc/$core_pid/smaps_rollup"
}
# Where the private dirty pages are, biggest first.
dirty_map() {
  awk '/^[0-9a-f]+-[0-9a-f]+ / { name = ($6 == "" ? "[anonymous]" : $6) " " $2 }
       $1 == "Private_Dirty:" && $2 > 0 { kb[name] += $2 }
       END { for (n in kb) printf "    %5d kB  %s\n", kb[n], n }' "/proc/$core_pid/smaps" |
    sed "s|$prog/||" | sort -rn | head -12
}

total=$(awk -v m="$minutes" 'BEGIN { print m * 60 }')
at1=$(awk -v t="$total" 'BEGIN { print (t >= 120 ? 60 : t / 2) }')
sleep "$at1"
read -r rss1 dirty1 anon1 < <(sample)
sleep "$(awk -v t="$total" -v f="$at1" 'BEGIN { print t - f }')"
read -r rss2 dirty2 anon2 < <(sample)
map=$(dirty_map)

group=$data/$port
linked=$(od -An -v -tu1 -w80 "$group/DisData.Dat" | awk '$32 == 1' | wc -l)
logged=$(korval_day_files "$data" "$port")

fail=0
check() { # name value limit
  if [ "$2" -le "$3" ]; then echo "  pass  $1: $2 kB (limit $3 kB)"; else echo "  FAIL  $1: $2 kB (limit $3 kB)"; fail=1; fi
}
printf 'KORVALcore, %d agent devices, %s minutes\n' "$devices" "$minutes"
printf '  at %4ss: resident %s kB, private dirty %s kB, anonymous %s kB\n' "$at1" "$rss1" "$dirty1" "$anon1"
printf '  at %4ss: resident %s kB, private dirty %s kB, anonymous %s kB\n' "$total" "$rss2" "$dirty2" "$anon2"
printf '  devices linked as agents: %d of %d; device folders with a day file: %d\n' "$linked" "$devices" "$logged"
echo "  private dirty by mapping at the end:"
echo "$map"
check "resident" "$rss2" 4096
check "private dirty" "$dirty2" 512
check "private dirty growth" "$((dirty2 - dirty1))" 0
check "anonymous growth" "$((anon2 - anon1))" 0
# Resident pages of the program and its libraries come in when code first
# runs: the data log starts at a device's seventh visit, minutes after the
# start with 64 devices. They are shared and clean and not counted as growth.
echo "  info  resident growth: $((rss2 - rss1)) kB, of it file pages: $((rss2 - rss1 - (anon2 - anon1))) kB"
[ "$linked" -eq "$devices" ] || { echo "  FAIL  not every device is linked"; fail=1; }
exit "$fail"
