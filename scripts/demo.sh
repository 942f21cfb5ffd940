#!/usr/bin/env bash
# The demo: three simulated UPS devices on loopback (an agent device, a
# "vantrox" card and an "S Agent" card, played by upssim), the service host
# started as systemd starts it, which starts the monitoring kernel for the
# group listed in "GroupList.txt", and a live view of the device table and the events
# while the devices go through a utility failure, a low battery, the recovery
# and a lost link. It ends by itself after about two minutes, or on Ctrl-C,
# and stops everything it started.
#
# Run it from anywhere as root (the SNMP cards listen on port 161):
#   bash scripts/demo.sh [--duration SECONDS] [--no-build] ...
set -euo pipefail

project=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

usage() {
  cat <<'EOF'
usage: scripts/demo.sh [options]

  --duration SECONDS   how long the demo runs (default 120)
  --no-build           use the programs already built, do not set up or build
  --build-dir DIR      the build folder (default: build in the project)
  --out DIR            where the demo folder goes (default: BUILD/demo); it is
                       removed and made afresh
  --port PORT          the group port of the demo group (default: the first
                       free one from 7001)
  --addresses A,B,C    loopback addresses of the agent device, the vantrox card
                       and the S Agent card (default: three free ones, from
                       127.0.0.2,127.0.0.3,127.0.0.4)
  --kernel             start the kernel itself instead of the service host
                       KORVALsvc
  --tray               also run the tray manager KORVALdesk with pop-ups on
                       (needs a display: DISPLAY set, for example Xvfb)
  --web-port PORT      the loopback port of the web page that KORVALbridge
                       serves (default 9393, or a free one when 9393 is
                       taken; 0: no bridge)

One demo runs at a time: a second one refuses at once.
  -h, --help           this text
EOF
}

duration=120
build=yes
build_dir="$project/build"
out=""
port=""
addresses=""
force_kernel=no
tray=no
web_port=""
while [ $# -gt 0 ]; do
  case "$1" in
    --duration) duration=${2:?--duration needs seconds}; shift 2 ;;
    --no-build) build=no; shift ;;
    --build-dir) build_dir=${2:?--build-dir needs a folder}; shift 2 ;;
    --out) out=${2:?--out needs a folder}; shift 2 ;;
    --port) port=${2:?--port needs a number}; shift 2 ;;
    --addresses) addresses=${2:?--addresses needs three addresses}; shift 2 ;;
    --kernel) force_kernel=yes; shift ;;
    --tray) tray=yes; shift ;;
    --web-port) web_port=${2:?--web-port needs a number}; shift 2 ;;
    -h|--help) usage; exit 0 ;;
    *) echo "demo: unknown option $1" >&2; usage >&2; exit 2 ;;
  esac
done
case "$duration" in ''|*[!0-9]*) echo "demo: --duration takes whole seconds" >&2; exit 2 ;; esac
case "$port" in *[!0-9]*) echo "demo: --port takes a number" >&2; exit 2 ;; esac
case "$web_port" in *[!0-9]*) echo "demo: --web-port takes a number" >&2; exit 2 ;; esac
if [ -n "$addresses" ]; then
  IFS=, read -r agent_address vantrox_address sagent_address extra <<<"$addresses"
  for a in "$agent_address" "$vantrox_address" "$sagent_address"; do
    if ! [[ "$a" =~ ^127\.[0-9]{1,3}\.[0-9]{1,3}\.[0-9]{1,3}$ ]]; then
      echo "demo: --addresses takes three loopback addresses 127.x.y.z" >&2
      exit 2
    fi
  done
  if [ -n "${extra:-}" ]; then
    echo "demo: --addresses takes three addresses" >&2
    exit 2
  fi
fi
[ -n "$out" ] || out="$build_dir/demo"
# The programs run from their own folder, so every path must be absolute.
build_dir=$(realpath -m "$build_dir")
out=$(realpath -m "$out")

say() { printf 'demo: %s\n' "$*"; }
# The event mails: a local SMTP server and the [Email] settings for it.
source "$project/tools/demo/mail.sh"

if [ "$(id -u)" -ne 0 ]; then
  echo "demo: run this as root: the simulated SNMP cards listen on port 161" >&2
  exit 1
fi

# One demo at a time on the machine: the service host ends every kernel it
# can see when it starts, so two demos cannot share one machine. The lock is
# held until this shell ends; the file names the demo that holds it.
demo_lock=${KORVAL_DEMO_LOCK:-/run/lock/korvaldesk-demo.lock}
exec 9<>"$demo_lock"
if ! flock -n 9; then
  holder=$(tr -dc 0-9 <"$demo_lock" 2>/dev/null || true)
  echo "demo: another demo (PID ${holder:-unknown}) is running; wait until it ends" >&2
  exit 1
fi
truncate -s 0 "$demo_lock"
echo "$$" >"$demo_lock"

# Addresses and ports that nothing else uses right now: a listener already on
# one of them would take the demo's datagrams or mails.
udp_free() {  # ADDRESS PORT
  /usr/bin/python3 - "$1" "$2" <<'PY' 2>/dev/null
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind((sys.argv[1], int(sys.argv[2])))
PY
}
tcp_free() {  # ADDRESS PORT
  /usr/bin/python3 - "$1" "$2" <<'PY' 2>/dev/null
import socket, sys
s = socket.socket()
s.bind((sys.argv[1], int(sys.argv[2])))
PY
}
tcp_any_port() {  # ADDRESS: a port the system picks as free
  /usr/bin/python3 -c 'import socket, sys
s = socket.socket(); s.bind((sys.argv[1], 0)); print(s.getsockname()[1])' "$1"
}
address_free() {  # ADDRESS: no agent or SNMP listener on it
  udp_free "$1" 2601 && udp_free "$1" 161
}
if [ -z "$addresses" ]; then
  agent_address=127.0.0.2 vantrox_address=127.0.0.3 sagent_address=127.0.0.4
  for _ in $(seq 1 50); do
    if address_free "$agent_address" && address_free "$vantrox_address" && address_free "$sagent_address"; then
      break
    fi
    block="127.$((RANDOM % 250 + 2)).$((RANDOM % 250 + 2))"
    agent_address=$block.2 vantrox_address=$block.3 sagent_address=$block.4
  done
fi
if [ -z "$port" ]; then
  port=7001
  while ! udp_free 0.0.0.0 "$port" && [ "$port" -lt 7999 ]; do port=$((port + 1)); done
fi
if [ -z "$web_port" ]; then
  web_port=9393
  tcp_free 127.0.0.1 "$web_port" || web_port=$(tcp_any_port 127.0.0.1)
fi

# What the demo runs; it falls back to nothing: a missing program ends it.
needed=(KORVALcore korvalctl upssim Herald)
[ "$force_kernel" = yes ] || needed+=(KORVALsvc)
[ "$web_port" = 0 ] || needed+=(KORVALbridge)
[ "$tray" = no ] || needed+=(KORVALdesk AlertPop)

if [ "$build" = yes ]; then
  say "setting up the machine and building the suite (this takes a while the first time)"
  bash "$project/scripts/setup.sh"
  cmake -S "$project" -B "$build_dir" -G Ninja >/dev/null
  # Only the programs of the demo, every one of them: a program that does not
  # build fails the demo here.
  cmake --build "$build_dir" -j "$(nproc 2>/dev/null || echo 2)" --target "${needed[@]}"
fi

for program in "${needed[@]}"; do
  if [ ! -x "$build_dir/bin/$program" ]; then
    echo "demo: $build_dir/bin/$program is missing: build the suite first (or leave out --no-build)" >&2
    exit 1
  fi
done
if [ "$web_port" != 0 ] && [ ! -d "$build_dir/bin/web" ]; then
  echo "demo: $build_dir/bin/web (the web page of KORVALbridge) is missing: build the suite first" >&2
  exit 1
fi
if ! /usr/bin/python3 -c 'import aiosmtpd' 2>/dev/null; then
  echo "demo: the mail server of the demo needs python3-aiosmtpd: run scripts/setup.sh (or leave out --no-build)" >&2
  exit 1
fi

# A fresh program folder and data root, as an installation would have them.
say "making a fresh demo folder $out"
rm -rf "$out"
mkdir -p "$out/bin" "$out/data" "$out/upssim"
bin="$out/bin"
data="$out/data"
# As the package makes it: the data root is 2770, so that what the
# programs create in it gets its group (korvalctl doctor checks this).
chmod 2770 "$data"
cp "$build_dir/bin/KORVALcore" "$build_dir/bin/korvalctl" "$build_dir/bin/upssim" "$bin/"
cp "$build_dir"/bin/*.txt "$bin/"
use_service=no
if [ "$force_kernel" = no ]; then
  cp "$build_dir/bin/KORVALsvc" "$bin/"
  use_service=yes
fi
if [ "$use_service" = no ]; then
  # "UserPath.dat": the data root, CR LF, and the list separator as a single byte.
  # The service host writes its own, as the installer does.
  printf '%s\r\n,' "$data/" >"$bin/UserPath.dat"
fi

ctl() { "$bin/korvalctl" --root "$data/" "$@"; }
say "group $port with three devices: an agent device at $agent_address, a vantrox card at $vantrox_address, an S Agent card at $sagent_address"
# The kernel is not running yet, so the restarts that "groups add" and the
# language setting ask of the service are not needed: their notices are left
# out.
ctl groups add "$port" >/dev/null
ctl devices add "$port" "$agent_address" "Server room UPS"
ctl devices add "$port" "$vantrox_address" "Server room card"
ctl devices add "$port" "$sagent_address" "Network rack card"
for a in "$agent_address" "$vantrox_address" "$sagent_address"; do
  ctl devices set "$port" "$a" --log on
done
ctl settings set DefLang English >/dev/null
# The web page: the bridge's HTTP listener on loopback, its NUT listener on a
# port the system picks (the demo has no NUT client).
use_web=no
if [ "$web_port" != 0 ]; then
  # A program folder of its own, whose "UserPath.dat" names the demo's data
  # root (the service host writes the one beside the kernel for its own view).
  mkdir -p "$out/web-bin"
  cp "$build_dir/bin/KORVALbridge" "$build_dir"/bin/*.txt "$out/web-bin/"
  cp -r "$build_dir/bin/web" "$out/web-bin/"
  printf '%s\r\n,' "$data/" >"$out/web-bin/UserPath.dat"
  printf '[Bridge]\r\nNutListen=127.0.0.1:0\r\nMetricsListen=127.0.0.1:%s\r\n' "$web_port" >>"$data/KORVALManager.ini"
  use_web=yes
fi
# Pop-ups for the tray manager (--tray), set before any kernel runs.
if [ "$tray" = yes ]; then
  ctl settings set PopMsg 1
  ctl settings set PopTime 15
fi
demo_mail_setup "$project" "$build_dir" "$bin" "$data" "$out"
# The kernel has not run yet: the reload commands posted above are not needed.
rm -f "$data/$port/Cmdbuffer.Dat"

sed -e "s/127\.0\.0\.2/$agent_address/" -e "s/127\.0\.0\.3/$vantrox_address/" \
  -e "s/127\.0\.0\.4/$sagent_address/" "$project/tools/demo/demo.scenario" >"$out/demo.scenario"

upssim_pid=""
monitor_pid=""
bridge_pid=""
shot_pid=""
tray_pid=""
follow_pid=""
stopping=no
stop_all() {
  [ "$stopping" = no ] || return 0
  stopping=yes
  trap - INT TERM
  echo
  say "stopping the kernel and the simulator"
  demo_mail_stop
  for pid in $shot_pid $follow_pid $tray_pid $bridge_pid $monitor_pid $upssim_pid; do
    kill -TERM -- "-$pid" 2>/dev/null || true
  done
  for pid in $shot_pid $follow_pid $tray_pid $bridge_pid $monitor_pid $upssim_pid; do
    for _ in 1 2 3 4 5 6 7 8 9 10; do
      kill -0 -- "-$pid" 2>/dev/null || break
      sleep 0.5
    done
    kill -KILL -- "-$pid" 2>/dev/null || true
  done
  wait 2>/dev/null || true
  say "the demo data are in $data/"
  local month
  month=$(date +%Y%m)
  printf 'demo:   %-34s %s\n' "LastEvent.Txt" "the last events of all groups" \
    "$port/$month.CSV" "the monthly event log of group $port" \
    "$port/DisData.Dat" "the device table, 64 records of 80 bytes" \
    "$port/ADDRESS/MONTH/YYYYMMDD.CSV" "the daily data log of each device"
  say "  look at them with: $bin/korvalctl --root $data/ status $port; $bin/korvalctl --root $data/ events --month $port"
  say "the simulator's request log is $out/upssim-requests.log"
}
trap stop_all EXIT
trap 'exit 130' INT TERM

# setsid gives each background program its own process group, so that stopping
# it also stops what it started (the simulator's snmpd children, the service's
# kernels).
say "starting the simulator: $out/demo.scenario"
setsid "$bin/upssim" run --scenario "$out/demo.scenario" --log "$out/upssim-requests.log" \
  --control "$out/upssim/control.sock" --work "$out/upssim" >"$out/upssim.out" 2>"$out/upssim.err" &
upssim_pid=$!
for _ in $(seq 1 100); do
  grep -q '^upssim: ready' "$out/upssim.out" 2>/dev/null && break
  if ! kill -0 "$upssim_pid" 2>/dev/null; then
    echo "demo: the simulator did not start:" >&2
    cat "$out/upssim.err" >&2
    exit 1
  fi
  sleep 0.2
done
if ! grep -q '^upssim: ready' "$out/upssim.out"; then
  echo "demo: the simulator is not ready after 20 s:" >&2
  tail -n 20 "$out/upssim.err" >&2
  exit 1
fi
start=$(date +%s)
say "the simulator is ready: its scenario time starts now"

if [ "$use_service" = yes ]; then
  say "starting the service host KORVALsvc as systemd would, which starts the kernel for each group of GroupList.txt"
  # The service's data root is /var/lib/KORVALdesk/ and it ends every kernel
  # it can see: it runs in mount and PID namespaces of its own, where that
  # folder is the demo's data folder and only its own kernels are in sight.
  # PID 1 there is a shell that reaps what is left to it, as init does; when
  # the demo stops unshare, everything in the namespace ends with it.
  service_script='set -e
mount -t tmpfs korval-demo /var/lib
mkdir /var/lib/KORVALdesk
mount --bind "$1" /var/lib/KORVALdesk
INVOCATION_ID=$(tr -d - </proc/sys/kernel/random/uuid) "$2" &
set +e
while :; do wait; sleep 0.2; done'
  setsid unshare --mount --pid --fork --mount-proc --kill-child \
    sh -c "$service_script" sh "$data" "$bin/KORVALsvc" >"$out/service.out" 2>"$out/service.err" </dev/null &
else
  say "starting the monitoring kernel KORVALcore for group $port"
  (cd "$bin" && exec setsid ./KORVALcore "$port" >"$out/kernel.out" 2>"$out/kernel.err") &
fi
monitor_pid=$!
demo_mail_start

web_line=""
if [ "$use_web" = yes ]; then
  (cd "$out/web-bin" && exec setsid ./KORVALbridge >"$out/bridge.out" 2>"$out/bridge.err") &
  bridge_pid=$!
  web_line="The web page: http://127.0.0.1:$web_port/ (open it in a browser on this machine)"
  say "$web_line"
fi
[ "$use_service" = yes ] || demo_mail_watch

# The tray manager (--tray): its icon shows the worst state of the devices, and
# each new event pops up AlertPop, which closes itself after 15 s. It gets a
# session bus of its own unless the desktop has one.
if [ "$tray" = yes ]; then
  if [ -z "${DISPLAY:-}" ]; then
    say "no display (DISPLAY is not set): the tray manager is left out"
  elif [ ! -x "$build_dir/bin/KORVALdesk" ] || [ ! -x "$build_dir/bin/AlertPop" ]; then
    say "KORVALdesk or AlertPop is not built: the tray manager is left out"
  else
    cp "$build_dir/bin/KORVALdesk" "$build_dir/bin/AlertPop" "$bin/"
    bus=()
    [ -n "${DBUS_SESSION_BUS_ADDRESS:-}" ] || bus=(dbus-run-session --)
    say "starting the tray manager KORVALdesk on display $DISPLAY, pop-ups on"
    (cd "$bin" && exec setsid "${bus[@]}" ./KORVALdesk >"$out/tray.out" 2>&1) &
    tray_pid=$!
  fi
fi

# What happens when, in the scenario's time (tools/demo/demo.scenario).
story_time=(0 20 25 45 65 80 95)
story_text=(
  "The kernel polls one device per second and identifies each; events stay quiet for the first five visits of each device (about 15 s)."
  "20 s: the Network rack card stops answering. The kernel reports the link lost when it has heard nothing for 52 s."
  "25 s: the utility fails in the server room: the Server room UPS and the Server room card run on battery."
  "45 s: the Server room UPS raises its battery-low flag: the kernel reports the battery low on the device's own word, while the charge and runtime it reports still look high (the simulator sets only the flag)."
  "65 s: the utility is back: both server room devices return to utility power."
  "80 s: the Network rack card answers again: the kernel identifies it anew and reports the link back."
  "Every part of the story has happened; look at the table and the events (Ctrl-C ends the demo)."
)
story_now() {
  local elapsed=$1 i text=""
  for i in "${!story_time[@]}"; do
    [ "$elapsed" -ge "${story_time[$i]}" ] && text=${story_text[$i]}
  done
  printf '%s' "$text"
}

# Once the server room runs on battery: the web page of the demo's devices in
# build/screenshots/ (headless Chromium, when it is installed), taken 2 s
# after the page loaded, with its stream open.
shot_taken=no
web_screenshot() {
  [ "$shot_taken" = no ] && [ "$use_web" = yes ] && [ "$1" -ge 50 ] || return 0
  shot_taken=yes
  command -v chromium >/dev/null 2>&1 || return 0
  mkdir -p "$build_dir/screenshots"
  # Both at once, each in this process group, so that stop_all ends them too.
  setsid sh -c 'timeout --foreground -k 5 30 chromium --headless=new --no-sandbox --disable-gpu \
      --window-size=1200,800 --timeout=2000 --screenshot="$1/web-demo.png" "$2" &
    timeout --foreground -k 5 30 chromium --headless=new --no-sandbox --disable-gpu \
      --window-size=390,844 --timeout=2000 --screenshot="$1/web-demo-phone.png" "$2" &
    wait' sh "$build_dir/screenshots" "http://127.0.0.1:$web_port/" >"$out/chromium.log" 2>&1 &
  shot_pid=$!
}

# How many devices of the group have answered and been identified.
answered() {
  ctl status "$port" --json 2>/dev/null | /usr/bin/python3 -c 'import json, sys
try:
    groups = json.load(sys.stdin)["groups"]
except Exception:
    groups = []
print(sum(d.get("lastReply") is not None and d.get("kindCode", 0) != 0
          for g in groups for d in g.get("devices", [])))'
}

say "the live view follows for $duration s (Ctrl-C ends it)"
if [ -t 1 ]; then
  while true; do
    elapsed=$(($(date +%s) - start))
    [ "$elapsed" -lt "$duration" ] || break
    web_screenshot "$elapsed"
    frame=$(
      printf 'KORVALdesk demo: %3d s of %d s   (Ctrl-C ends it; data in %s)\n' "$elapsed" "$duration" "$data/"
      printf '%s\n\n' "$web_line"
      printf '%s\n\n' "$(story_now "$elapsed")" | fold -s -w "${COLUMNS:-100}"
      ctl status "$port" 2>&1
      printf '\nLast events (LastEvent.Txt):\n'
      events=$(ctl events -n 10 2>/dev/null || true)
      printf '%s\n' "${events:-  (none yet)}"
      printf '\nEvent mails received (local SMTP server):\n'
      demo_mail_lines 5
    )
    printf '\033[H\033[2J%s\n' "$frame"
    sleep 1
  done
else
  # Not a terminal: the story and the events as they arrive, the table now and then.
  setsid "$bin/korvalctl" --root "$data/" events -n 0 --follow &
  follow_pid=$!
  demo_mail_follow
  told=-1
  # The first table once every device has answered and told its kind (the
  # kernel asks one device a second and identifies it from its reply), or
  # after 30 s with what is there.
  say "waiting for the first answer of each device: the kernel asks one device a second and identifies it"
  for _ in $(seq 1 30); do
    [ "$(answered)" -lt 3 ] || break
    sleep 1
  done
  say "$(answered) of 3 devices have answered and are identified; the table (Age: seconds since the device's last reply):"
  ctl status "$port" 2>&1 || true
  next_table=$(($(date +%s) - start + 15))
  while true; do
    elapsed=$(($(date +%s) - start))
    [ "$elapsed" -lt "$duration" ] || break
    web_screenshot "$elapsed"
    for i in "${!story_time[@]}"; do
      if [ "$elapsed" -ge "${story_time[$i]}" ] && [ "$i" -gt "$told" ]; then
        say "${story_text[$i]}"
        told=$i
      fi
    done
    if [ "$elapsed" -ge "$next_table" ]; then
      ctl status "$port" 2>&1 || true
      next_table=$((elapsed + 15))
    fi
    sleep 1
  done
  ctl status "$port" 2>&1 || true
fi
say "$duration s are over"
