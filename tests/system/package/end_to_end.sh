#!/usr/bin/env bash
# The suite as an administrator installs and runs it, on a real systemd in a
# container: the package installs with apt-get, the service runs and is
# enabled, a reinstall restarts it; a group with one agent device (played by
# upssim inside the container) is polled after service command 2; the device
# goes on battery and the event reaches "LastEvent.Txt" and, through Herald,
# an SMTP server (aiosmtpd) inside the container; a removal keeps the data
# root, a purge removes it, and no program of the suite is left running.
#
# end_to_end.sh DEB_FOLDER WORK_FOLDER UPSSIM
# Exit status 77 (skipped) when no systemd can be booted here, or when a
# program that a step needs is not in the package (the step says so).
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
DEB_FOLDER=$1
WORK=$2
UPSSIM=$3
# shellcheck source=container.sh
. "$HERE/container.sh"

[ "$(id -u)" = 0 ] || skip "booting a container needs root"
DEB=$(find "$DEB_FOLDER" -maxdepth 1 -name 'korvaldesk_*.deb' | sort | tail -n 1)
[ -n "$DEB" ] || fail "no korvaldesk_*.deb in $DEB_FOLDER"
rm -rf "$WORK"
mkdir -p "$WORK"

PROGRAM_FOLDER=/opt/KORVALdesk
DATA_ROOT=/var/lib/KORVALdesk
UNIT=KORVALdeskService.service
GROUP=7001
DEVICE=127.0.0.2
NAME="E2E UPS"
SKIPPED=()

step() { log "== $*"; }
skipped() {
  log "step skipped: $*"
  SKIPPED+=("$*")
}
measure() {
  log "MEASURE: $*"
  echo "$*" >>"$WORK/measurements.txt"
}
has_program() { [ -x "$(container_path "$PROGRAM_FOLDER/$1")" ]; }
as_korval() { inside runuser -u korval -- "$@"; }
korvalctl() { as_korval "$PROGRAM_FOLDER/korvalctl" "$@"; }
unit_property() { inside systemctl show --property="$1" --value "$UNIT"; }
service_active() { [ "$(inside systemctl is-active "$UNIT")" = active ]; }

# Processes inside the container that run a program of the suite.
suite_processes() {
  # shellcheck disable=SC2016 # expanded inside the container
  inside sh -c 'for p in /proc/[0-9]*; do
      exe=$(readlink "$p/exe" 2>/dev/null) || continue
      case "${exe##*/}" in
        KORVALcore*|KORVALsvc*|KORVALdesk*|Herald*|AlertPop*|SvcKeeper*) echo "${p#/proc/} $exe" ;;
        *) case "$exe" in /opt/KORVALdesk/*) echo "${p#/proc/} $exe" ;; esac ;;
      esac
    done'
}

diagnostics() {
  [ -n "${LEADER:-}" ] || return 0
  log "-- journal of the service"
  inside journalctl --no-pager -n 60 -u "$UNIT" 2>/dev/null || true
  log "-- journal (last 40 lines)"
  inside journalctl --no-pager -n 40 2>/dev/null || true
  log "-- data root"
  inside ls -la "$DATA_ROOT" 2>/dev/null || true
  if inside test -S /run/upssim.sock; then
    log "-- the simulated device, the last requests, the kernel's table"
    inside /root/upssim ctl --control /run/upssim.sock ups1 show 2>&1 | tr '\n' ' ' || true
    echo
    tail -n 5 "$(container_path /root/requests.log)" 2>/dev/null || true
    korvalctl status "$GROUP" 2>&1 || true
  fi
}
on_exit() {
  local rc=$?
  [ $rc -eq 0 ] || [ $rc -eq "$SKIP" ] || diagnostics
  container_shutdown
  exit $rc
}

step "package"
measure "package $(basename "$DEB"): $(stat -c %s "$DEB") bytes, installed $(dpkg-deb -f "$DEB" Installed-Size) kB"
measure "depends: $(dpkg-deb -f "$DEB" Depends)"

container_rootfs "$DEB"
container_boot
trap on_exit EXIT

step "apt-get install ./$(basename "$DEB")"
cp "$DEB" "$(container_path /root/)"
inside sh -c "cd /root && apt-get install -y --no-install-recommends ./$(basename "$DEB")" \
  >"$WORK/install.log" 2>&1 || { cat "$WORK/install.log"; fail "apt-get install failed"; }
sed 's/^/  | /' "$WORK/install.log" | grep -i korvaldesk || true

step "what the postinst made"
[ "$(inside id -gn korval)" = korval ] || fail "no system user korval in group korval"
uid=$(inside id -u korval)
[ "$uid" -lt 1000 ] || fail "korval is not a system user (uid $uid)"
# The postinst makes it root:korval; the unit's StateDirectory= hands it to
# korval when the service starts (inside the postinst already).
got=$(inside stat -c '%U:%G %a' "$DATA_ROOT")
case "$got" in "root:korval 2770" | "korval:korval 2770") ;; *) fail "data root is $got, not root:korval 2770" ;; esac
got=$(inside stat -c '%U:%G %a %s' /etc/KORVALdesk/seal.key)
[ "$got" = "korval:korval 600 32" ] || fail "private key is $got, not korval:korval 600 of 32 bytes"
got=$(inside stat -c '%U:%G %a %s' /etc/KORVALdesk/seal.pub)
[ "$got" = "root:root 644 32" ] || fail "public key is $got, not root:root 644 of 32 bytes"
key_sum=$(inside sha256sum /etc/KORVALdesk/seal.key)
printf '%s/\r\n,' "$DATA_ROOT" >"$WORK/UserPath.expected"
cmp "$WORK/UserPath.expected" "$(container_path "$PROGRAM_FOLDER/UserPath.dat")" ||
  fail "UserPath.dat does not name the data root"

SERVICE=yes
if ! has_program KORVALsvc || ! has_program SvcKeeper; then
  SERVICE=
  skipped "the package has no KORVALsvc or SvcKeeper: service, event and mail steps not run"
fi

if [ -n "$SERVICE" ]; then
  step "the service runs and is enabled"
  [ "$(inside systemctl is-enabled "$UNIT" 2>&1)" = enabled ] || fail "$UNIT is not enabled"
  wait_until 10 "$UNIT active" service_active
  first_pid=$(unit_property MainPID)
  log "service main PID $first_pid, user $(unit_property User)"

  step "a reinstall (postinst once more, as an upgrade) restarts the service"
  inside sh -c "cd /root && apt-get install -y --reinstall ./$(basename "$DEB")" \
    >"$WORK/reinstall.log" 2>&1 || { cat "$WORK/reinstall.log"; fail "reinstall failed"; }
  wait_until 10 "$UNIT active after the reinstall" service_active
  second_pid=$(unit_property MainPID)
  [ "$second_pid" != "$first_pid" ] || fail "the reinstall did not restart the service (PID $first_pid)"
  [ "$(inside systemctl is-enabled "$UNIT")" = enabled ] || fail "not enabled after the reinstall"
  [ "$(inside sha256sum /etc/KORVALdesk/seal.key)" = "$key_sum" ] || fail "the reinstall replaced the key"

  step "SMTP server and simulated UPS inside the container"
  inside systemd-run --quiet --unit=korval-smtp /usr/bin/python3 -m aiosmtpd -n \
    -l 127.0.0.1:2525 -c aiosmtpd.handlers.Mailbox /root/Maildir
  cp "$UPSSIM" "$(container_path /root/upssim)"
  printf 'device ups1 agent %s\n' "$DEVICE" >"$(container_path /root/e2e.scn)"
  inside systemd-run --quiet --unit=korval-upssim /root/upssim run --scenario /root/e2e.scn \
    --log /root/requests.log --control /run/upssim.sock
  wait_until 10 "aiosmtpd listening" inside bash -c 'exec 3<>/dev/tcp/127.0.0.1/2525'
  wait_until 10 "upssim ready" inside /root/upssim ctl --control /run/upssim.sock ups1 show

  step "group $GROUP with the device, mail settings, service commands 5 and 2"
  korvalctl groups add "$GROUP" >/dev/null
  korvalctl devices add "$GROUP" "$DEVICE" "$NAME" >/dev/null
  as_korval sh -c "printf '[Email]\r\nEnable=1\r\nSMTP=127.0.0.1\r\nUsePasd=0\r\nPort=2525\r\nSender=korval@korvaltest\r\nSendTo=admin@korvaltest\r\nTableFormat=1\r\n' \
    >>$DATA_ROOT/KORVALManager.ini"
  command_taken() { [ ! -e "$(container_path "$DATA_ROOT/Cmdbuffer.Dat")" ]; }
  korvalctl service reload-mail >/dev/null
  wait_until 5 "the service takes command 5" command_taken
  korvalctl service restart-kernels >/dev/null
  wait_until 5 "the service takes command 2" command_taken
  # A new kernel records no event of a device for its first five visits,
  # while the device's status snapshot fills.
  polls() { grep -c " ups1 agent 127.0.0.1:$GROUP poll " "$(container_path /root/requests.log)" || true; }
  settled() { [ "$(polls)" -ge 7 ]; }
  wait_until 20 "the kernel of group $GROUP polls $DEVICE seven times" settled
  # Byte 31 of the first record of "DisData.Dat": the device's kind, 1 for an agent.
  agent_shown() {
    [ "$(od -An -tu1 -j31 -N1 "$(container_path "$DATA_ROOT/$GROUP/DisData.Dat")" | tr -d ' ')" = 1 ]
  }
  wait_until 15 "the device table shows an agent device" agent_shown
  log "kernels run as: $(inside sh -c 'for p in /proc/[0-9]*; do
      [ "$(cat "$p/comm" 2>/dev/null)" = KORVALcore ] && stat -c "%U (pid ${p#/proc/})" "$p"; done' || true)"

  step "the device goes on battery"
  event_text=$(sed -n 's/^Sta3=//p' "$(container_path "$PROGRAM_FOLDER/English.txt")" | tr -d '\r')
  [ -n "$event_text" ] || fail "no Sta3 text in English.txt"
  has_event() { grep -q -F "$NAME >>  $event_text" "$(container_path "$DATA_ROOT/LastEvent.Txt")" 2>/dev/null; }
  has_mail() {
    inside /usr/bin/python3 - "$event_text" <<'PY'
import mailbox, sys
want = sys.argv[1]
for message in mailbox.Maildir("/root/Maildir", create=False):
    if message["Subject"] != "KORVAL Manager Event":
        continue
    for part in message.walk():
        body = part.get_payload(decode=True)
        if body and want in body.decode("utf-8", "replace"):
            sys.exit(0)
sys.exit(1)
PY
  }
  ! has_event || fail "the on-battery event is in LastEvent.Txt before the device went on battery"
  t0=$(date +%s.%N)
  inside /root/upssim ctl --control /run/upssim.sock ups1 utility=fail
  wait_until 15 "\"$NAME >>  $event_text\" in LastEvent.Txt" has_event
  t_event=$(date +%s.%N)
  if has_program Herald; then
    wait_until 20 "the event mail at the SMTP server" has_mail
    t_mail=$(date +%s.%N)
    measure "$(awk -v a="$t0" -v b="$t_event" -v c="$t_mail" \
      'BEGIN { printf "device on battery -> LastEvent.Txt %.2f s, -> mail received %.2f s", b - a, c - a }')"
  else
    measure "$(awk -v a="$t0" -v b="$t_event" 'BEGIN { printf "device on battery -> LastEvent.Txt %.2f s", b - a }')"
    skipped "the package has no Herald: the event mail not checked"
  fi
fi

BRIDGE=KORVALbridge.service
BRIDGE_LINK=/etc/systemd/system/multi-user.target.wants/$BRIDGE
if has_program KORVALbridge; then
  step "the bridge's unit comes disabled, and runs once enabled"
  [ "$(inside systemctl is-enabled "$BRIDGE" 2>&1)" = disabled ] || fail "$BRIDGE is not installed disabled"
  inside systemctl enable --now --quiet "$BRIDGE"
  bridge_active() { [ "$(inside systemctl is-active "$BRIDGE")" = active ]; }
  wait_until 10 "$BRIDGE active" bridge_active
else
  skipped "the package has no KORVALbridge: its unit not checked"
fi

TRAP_SOCKET=KORVALtrap.socket
TRAP_LINK=/etc/systemd/system/sockets.target.wants/$TRAP_SOCKET
if has_program KORVALtrap; then
  step "the trap receiver's socket comes enabled and listening, its service runs as korval"
  [ "$(inside systemctl is-enabled "$TRAP_SOCKET" 2>&1)" = enabled ] || fail "$TRAP_SOCKET is not enabled"
  trap_listening() { [ "$(inside systemctl is-active "$TRAP_SOCKET")" = active ]; }
  wait_until 10 "$TRAP_SOCKET active" trap_listening
  [ "$(inside systemctl show --property=User --value KORVALtrap.service)" = korval ] ||
    fail "KORVALtrap.service does not run as korval"
else
  skipped "the package has no KORVALtrap: its units not checked"
fi

step "apt-get remove keeps the data root"
inside apt-get remove -y korvaldesk >"$WORK/remove.log" 2>&1 || { cat "$WORK/remove.log"; fail "apt-get remove failed"; }
inside test -d "$DATA_ROOT" || fail "the removal took the data root"
inside test -e /etc/KORVALdesk/seal.key || fail "the removal took the key"
if [ -n "$SERVICE" ]; then
  inside test -e "$DATA_ROOT/LastEvent.Txt" || fail "the removal took LastEvent.Txt"
  [ "$(unit_property LoadState)" = not-found ] || fail "systemd still knows $UNIT after the removal"
fi
left=$(suite_processes)
[ -z "$left" ] || fail "programs of the suite still run after the removal: $left"

step "apt-get purge removes the data root, the key, the unit file and UserPath.dat"
inside apt-get purge -y korvaldesk >"$WORK/purge.log" 2>&1 || { cat "$WORK/purge.log"; fail "apt-get purge failed"; }
for gone in "$DATA_ROOT" /etc/KORVALdesk/seal.key /etc/KORVALdesk/seal.pub "/etc/systemd/system/$UNIT" \
  "$PROGRAM_FOLDER/UserPath.dat" "$BRIDGE_LINK" "$TRAP_LINK"; do
  ! inside test -e "$gone" -o -L "$gone" || fail "$gone is still there after the purge"
done
left=$(suite_processes)
[ -z "$left" ] || fail "programs of the suite still run after the purge: $left"

if [ ${#SKIPPED[@]} -gt 0 ]; then
  printf 'skipped: %s\n' "${SKIPPED[@]}"
  exit "$SKIP"
fi
log "PASSED"
