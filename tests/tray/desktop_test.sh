#!/usr/bin/env bash
# KORVALdesk on an X server with a real tray host, driven like a person would.
#   desktop_test.sh tray  BIN_DIR SHOT_DIR DISPLAY_NUMBER
#     the icon appears, a right-click opens the menu, Restore and a double-click
#     start the "Display" found in the program folder, Exit with OK writes
#     code 5 into "Cmd.Dat" and ends the program
#   desktop_test.sh event BIN_DIR SHOT_DIR DISPLAY_NUMBER
#     a real kernel and a simulated agent going on battery: AlertPop comes up
#     with that device's name and event text
# Exit status 77 means skipped (a tool or the session bus is missing).
set -u
mode=$1 bin=$2 shots=$3 display=:$4

skip() { echo "SKIPPED: $*"; exit 77; }
for tool in Xvfb trayer xdotool xwininfo import convert; do
  command -v "$tool" >/dev/null || skip "$tool is not installed (scripts/setup.sh)"
done
[ -n "${DBUS_SESSION_BUS_ADDRESS:-}" ] || skip "no session bus (run under dbus-run-session)"

work=$(mktemp -d)
prog=$work/program/ data=$work/data/
mkdir -p "$prog" "$data" "$shots"
pids=()
cleanup() {
  # The detached pop-ups are found by their program path, which is this test's own.
  for p in /proc/[0-9]*; do
    if [ "$({ tr '\0' '\n' <"$p/cmdline"; } 2>/dev/null | head -n1)" = "${prog}AlertPop" ]; then
      kill "${p#/proc/}" 2>/dev/null
    fi
  done
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAILED: $*"
  for log in "$work"/*.log "$work"/*.out; do
    [ -f "$log" ] && { echo "--- ${log##*/}"; tail -n 30 "$log"; }
  done
  DISPLAY=$display xwininfo -root -tree 2>/dev/null | grep -v "has no name"
  exit 1
}
# wait_for SECONDS COMMAND...: true once COMMAND succeeds within SECONDS.
wait_for() {
  local end=$((SECONDS + $1))
  shift
  until "$@"; do
    [ "$SECONDS" -ge "$end" ] && return 1
    sleep 0.2
  done
}
# X clients in the foreground; background processes get DISPLAY directly, so
# that $! is the process itself and the clean-up ends it.
x() { DISPLAY=$display "$@"; }
# Conditions for wait_for, evaluated afresh at each try.
nonempty() { [ -n "$("$@")" ]; }
lines_are() { [ "$(wc -l <"$2" 2>/dev/null)" = "$1" ]; }
bytes_are() { [ "$(od -An -tx1 "$2" 2>/dev/null | tr -d ' \n')" = "$1" ]; }

cp "$bin/KORVALdesk" "$bin/English.txt" "$prog"
printf '%s\r\n,' "$data" >"${prog}UserPath.dat"

DISPLAY=$display Xvfb "$display" -screen 0 1024x768x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
pids+=($!)
wait_for 10 x xwininfo -root >/dev/null 2>&1 || fail "no X server on $display"
start_trayer() {
  DISPLAY=$display trayer --edge top --align right --widthtype request --height 32 --SetDockType true \
    --SetPartialStrut true --transparent false --tint 0x336699 >>"$work/trayer.log" 2>&1 &
  trayer_pid=$!
  pids+=("$trayer_pid")
  wait_for 10 nonempty panel_id || fail "trayer shows no panel"
}
panel_id() { x xwininfo -root -tree | awk '/"panel": \("panel" "trayer"\)/ {print $1; exit}'; }
start_trayer

# The icon: the program's window inside the tray panel, as "W H X Y".
icon_geometry() {
  x xwininfo -tree -id "$(panel_id)" | awk '/\("KORVALdesk" / {
    split($(NF-1), size, /[x+]/); split($NF, at, /\+/); print size[1], size[2], at[2], at[3]; exit }'
}
# A mapped top-level window of the program whose title is $1, as "W H X Y".
window_geometry() {
  local id
  for id in $(x xwininfo -root -tree | awk -v title="\"$1\":" \
    'index($0, title) && /\("KORVALdesk" / && /^     0x/ {print $1}'); do
    x xwininfo -id "$id" | awk '/Map State: IsViewable/ {v=1} /Absolute upper-left X/ {X=$NF}
      /Absolute upper-left Y/ {Y=$NF} /Width:/ {W=$NF} /Height:/ {H=$NF}
      END {if (v) print W, H, X, Y}'
  done | head -n1
}
# Whether the screen region W H X Y holds the colour $5 (hex, no "#").
region_has_colour() {
  x import -window root "$work/region.png" &&
    convert "$work/region.png" -crop "${1}x${2}+${3}+${4}" +repage -format %c histogram:info:- |
    grep -qi "#$5"
}

start_tray() {
  DISPLAY=$display QT_QPA_PLATFORM=xcb "${prog}KORVALdesk" >"$work/desk.log" 2>&1 &
  desk=$!
  pids+=("$desk")
  wait_for 15 nonempty icon_geometry || fail "the tray icon does not appear"
  read -r iw ih ix iy <<<"$(icon_geometry)"
  cx=$((ix + iw / 2)) cy=$((iy + ih / 2))
}

open_menu() {
  x xdotool mousemove "$cx" "$cy" click 3
  wait_for 5 nonempty window_geometry "KORVAL Pro Manager" || fail "a right-click opens no menu"
  read -r mw mh mx my <<<"$(window_geometry "KORVAL Pro Manager")"
}

case $mode in
tray)
  cat >"${prog}Display" <<'SCRIPT'
#!/bin/sh
echo ran >>"$(dirname "$0")/display-ran"
SCRIPT
  chmod +x "${prog}Display"
  start_tray
  # All well: the green of the icon's own drawing, not the panel's tint.
  wait_for 5 region_has_colour "$iw" "$ih" "$ix" "$iy" 2e9e44 || fail "the icon is not drawn"
  x import -window root "$work/screen.png"
  convert "$work/screen.png" -crop 160x40+864+0 +repage -scale 400% "$shots/KORVALdesk.png"

  open_menu
  x import -window root "$work/screen.png"
  convert "$work/screen.png" -crop 240x100+$((mx - 40))+0 +repage -scale 200% \
    "$shots/KORVALdesk-menu.png"
  x xdotool mousemove $((mx + 40)) $((my + 11)) click 1
  wait_for 5 test -f "${prog}display-ran" || fail "Restore starts no Display"

  x xdotool mousemove "$cx" "$cy" click --repeat 2 --delay 80 1
  wait_for 5 lines_are 2 "${prog}display-ran" || fail "a double-click starts no Display"

  # The tray host ends and starts again, as after a crash of the desktop's
  # panel: the icon comes back into the new one.
  kill "$trayer_pid"
  wait_for 10 bash -c "! DISPLAY=$display xwininfo -root -tree | grep -q '\"panel\": (\"panel\"'" ||
    fail "trayer does not end"
  start_trayer
  wait_for 15 nonempty icon_geometry || fail "the icon does not come back into a new tray"
  read -r iw ih ix iy <<<"$(icon_geometry)"
  cx=$((ix + iw / 2)) cy=$((iy + ih / 2))

  open_menu
  x xdotool mousemove $((mx + 40)) $((my + mh - 11)) click 1
  wait_for 5 nonempty window_geometry "Exit KORVAL Manager?" || fail "Exit shows no box"
  box=$(x xdotool search --name "Exit KORVAL Manager\?" | head -n1)
  x xdotool windowfocus --sync "$box" key Return
  wait_for 5 bytes_are 0500000000000000 "${data}Cmd.Dat" ||
    fail "Exit with OK leaves no code 5 in Cmd.Dat"
  wait_for 5 bash -c "! kill -0 $desk 2>/dev/null" || fail "the program does not end after Exit"
  test -z "$(icon_geometry)" || fail "the icon stays after Exit"
  wait "$desk"
  status=$?
  [ "$status" -eq 0 ] || fail "the program ended with status $status"
  echo "PASSED: icon, menu, Restore, double-click, a new tray host and Exit"
  ;;
event)
  cp "$bin/KORVALcore" "$bin/AlertPop" "$prog"
  port=7172 address=127.0.1.172 name="Lab UPS one"
  text=$(sed -n 's/^Sta3=//p' "$bin/English.txt" | tr -d '\r')
  mkdir -p "$data$port"
  printf '%s\r\n' "$address" >"$data$port/IPList.txt"
  printf '%s\r\n' "$name" >"$data$port/UPSNameList.txt"
  printf '%s\r\n' "$port" >"${data}GroupList.txt"
  printf '[Main]\r\nPopMsg=1\r\nPopTime=60\r\n' >"${data}KORVALManager.ini"
  # The first change seen is only remembered: there is a line before.
  printf '[00:00:00]  %s >>  %s\r\n' "$name" "Tray test start" >"${data}LastEvent.Txt"
  printf 'device ups1 agent %s\n' "$address" >"$work/lab.scn"
  "$bin/upssim" run --scenario "$work/lab.scn" --control "$work/ctl.sock" --work "$work/sim" \
    >"$work/upssim.out" 2>&1 &
  pids+=($!)
  wait_for 30 grep -q "upssim: ready" "$work/upssim.out" || fail "upssim is not ready"
  "${prog}KORVALcore" "$port" >"$work/kernel.log" 2>&1 &
  pids+=($!)
  start_tray

  # The kernel raises an event only after its first visits of the device:
  # the utility fails again until it does.
  on_battery() { grep -qF "$name >>  $text" "${data}LastEvent.Txt"; }
  end=$((SECONDS + 90))
  until on_battery; do
    [ "$SECONDS" -ge "$end" ] && fail "the kernel records no event on battery"
    "$bin/upssim" ctl --control "$work/ctl.sock" ups1 utility=fail >>"$work/ctl.log" 2>&1
    wait_for 10 on_battery && break
    "$bin/upssim" ctl --control "$work/ctl.sock" ups1 utility=ok >>"$work/ctl.log" 2>&1
    sleep 3
  done

  # The pop-up: its argument vector exactly, and its window on the screen.
  popup_arguments() {
    local p
    for p in /proc/[0-9]*; do
      { tr '\0' '\n' <"$p/cmdline"; } 2>/dev/null | awk -v prog="${prog}AlertPop" \
        'NR == 1 && $0 != prog {exit} NR > 1 {print}'
    done
  }
  expected=$(printf '%s\n%s\n%s' "$name" "$text" 60)
  popup_started() { popup_arguments | grep -qxF "$text"; }
  wait_for 10 popup_started || fail "no AlertPop for the event"
  arguments=$(popup_arguments | grep -B1 -A1 -xF "$text")
  [ "$arguments" = "$expected" ] || fail "AlertPop got: $arguments"
  wait_for 10 bash -c "DISPLAY=$display xwininfo -root -tree | grep -q '\"KORVAL Manager Event Message\"'" ||
    fail "the event window does not come up"
  # Some device on battery: the icon turns to its amber drawing.
  wait_for 5 region_has_colour "$iw" "$ih" "$ix" "$iy" e08a00 || fail "the icon does not show on battery"
  x import -window root "$shots/KORVALdesk-event.png"
  echo "PASSED: AlertPop for \"$name\" with \"$text\""
  ;;
*)
  echo "usage: $0 tray|event BIN_DIR SHOT_DIR DISPLAY_NUMBER" >&2
  exit 2
  ;;
esac
