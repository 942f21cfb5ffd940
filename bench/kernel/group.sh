# Sourced by the kernel benchmarks: a throw-away installation of KORVALcore
# on tmpfs with one group of agent devices on 127.0.5.1.., logging on for all.
# KORVAL_NET (default 127.0.5) is the first three parts of the devices'
# addresses, so that a benchmark can run beside the others.
#
#   korval_group PROG DATA PORT COUNT BIN [FIRST]
#       program folder PROG (a copy of BIN/KORVALcore and English.txt, with a
#       "UserPath.dat" naming DATA), group directory DATA/PORT with COUNT
#       devices 127.0.5.FIRST.. (FIRST defaults to 1)
#   korval_scenario COUNT FILE [FIRST]   an upssim scenario of those agents
#   korval_tmpfs_root            prints a new folder on tmpfs (the data root)
#   korval_disk_root             prints a new folder on disk (the program
#                                folder: pages mapped from tmpfs always count
#                                as dirty, which would falsify the figures)

korval_tmpfs_root() {
  local base=/dev/shm
  [ -d "$base" ] && [ "$(stat -f -c %T "$base")" = tmpfs ] || {
    echo "no tmpfs at $base" >&2
    return 1
  }
  mktemp -d "$base/korval-bench.XXXXXX"
}

korval_disk_root() {
  mktemp -d "${TMPDIR:-/tmp}/korval-bench.XXXXXX"
}

korval_group() {
  local prog=$1 data=$2 port=$3 count=$4 bin=$5 first=${6:-1}
  local group=$data/$port address
  mkdir -p "$prog" "$group"
  cp "$bin/KORVALcore" "$bin/English.txt" "$prog/"
  # Pages of a file not yet written back count as dirty in every mapping of
  # it: write the copy out so that only the process's own pages are counted.
  sync "$prog/KORVALcore"
  printf '%s/\r\n,' "$data" >"$prog/UserPath.dat"
  : >"$group/IPList.txt"
  : >"$group/UPSNameList.txt"
  local i
  for i in $(seq 1 "$count"); do
    address=${KORVAL_NET:-127.0.5}.$((first + i - 1))
    printf '%s\r\n' "$address" >>"$group/IPList.txt"
    printf 'UPS %d\r\n' "$i" >>"$group/UPSNameList.txt"
    mkdir -p "$group/$address"
    # A battery date far ahead keeps event 19 and the write-back of the
    # date out of the figures.
    printf '[Record]\r\nEnable=1\r\nInterval=60\r\n[Setting]\r\nBatteryDate=60000\r\n' \
      >"$group/$address/KORVAL.ini"
  done
}

korval_scenario() {
  local count=$1 file=$2 first=${3:-1} i
  : >"$file"
  for i in $(seq 1 "$count"); do
    echo "device ups$i agent ${KORVAL_NET:-127.0.5}.$((first + i - 1))" >>"$file"
  done
}

# korval_start_agents WORK COUNT FIRST BIN: upssim plays the agents of
# korval_scenario in the background (pid in KORVAL_SIM_PID); returns once it
# is ready.
korval_start_agents() {
  local work=$1 count=$2 first=$3 bin=$4
  korval_scenario "$count" "$work/agents.scn" "$first"
  "$bin/upssim" run --scenario "$work/agents.scn" --work "$work/sim" >"$work/sim.out" 2>"$work/sim.err" &
  KORVAL_SIM_PID=$!
  local _
  for _ in $(seq 1 100); do
    grep -q '^upssim: ready' "$work/sim.out" 2>/dev/null && return 0
    kill -0 "$KORVAL_SIM_PID" 2>/dev/null || break
    sleep 0.1
  done
  echo "upssim did not start:" >&2
  cat "$work/sim.err" >&2
  return 1
}

# korval_stop PID...: ends what a benchmark started and waits for it.
korval_stop() {
  local pid
  for pid in "$@"; do
    [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  done
  return 0
}

# korval_day_files DATA PORT: how many device folders hold a day file.
korval_day_files() {
  find "$1/$2" -mindepth 3 -maxdepth 3 -name '*.CSV' | wc -l
}

# korval_launch NAME PORT COUNT BIN FIRST: a throw-away program folder on disk
# and data root on tmpfs, COUNT agent devices played by upssim, and KORVALcore
# for the group; sets prog, data and core_pid, and removes it all at exit.
korval_launch() {
  local name=$1 port=$2 count=$3 bin=$4 first=$5 f
  for f in KORVALcore English.txt upssim; do
    [ -e "$bin/$f" ] || { echo "$name: $bin/$f is missing (build KORVALcore and upssim)" >&2; exit 2; }
  done
  prog=$(korval_disk_root) || exit 2
  data=$(korval_tmpfs_root) || exit 2
  core_pid= KORVAL_SIM_PID=
  trap korval_cleanup EXIT
  trap 'exit 130' INT TERM
  korval_group "$prog" "$data" "$port" "$count" "$bin" "$first"
  korval_start_agents "$prog" "$count" "$first" "$bin" || exit 1
  "$prog/KORVALcore" "$port" >"$prog/core.out" 2>&1 &
  core_pid=$!
}

korval_cleanup() {
  korval_stop "$core_pid" "$KORVAL_SIM_PID"
  rm -rf "$prog" "$data"
}
