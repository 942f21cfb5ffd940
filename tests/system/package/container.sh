# shellcheck shell=bash
# A real systemd booted in a throw-away container (systemd-nspawn) for the
# package tests, sourced by them. The root file system is built once with
# mmdebstrap, with every dependency of the package already in it (the
# container has no network), and cached under /var/tmp.
#
# The caller sets WORK (its own folder) before it calls anything here.

SKIP=77
CONTAINER_BOOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../systemd" && pwd)/boot.sh
CONTAINER_CACHE=${KORVAL_ROOTFS_CACHE:-/var/tmp}

log() { printf '%s %s\n' "$(date +%H:%M:%S.%3N)" "$*"; }
skip() {
  log "SKIPPED: $*"
  exit "$SKIP"
}
fail() {
  log "FAILED: $*"
  exit 1
}

# Names of the packages that the .deb depends on (the first of alternatives).
package_depends() {
  dpkg-deb -f "$1" Depends | tr ',' '\n' | sed 's/|.*//; s/(.*)//; s/[[:space:]]//g' | sed '/^$/d'
}

# Sets ROOTFS to a cached root file system with systemd, D-Bus, the SMTP
# server and every package that $1 (the .deb) depends on. Parallel tests
# wait for one another's build.
container_rootfs() {
  local deb=$1 includes key
  command -v mmdebstrap >/dev/null || skip "mmdebstrap is not installed"
  includes=$({
    printf '%s\n' systemd systemd-sysv dbus python3-aiosmtpd
    package_depends "$deb"
  } | sort -u | paste -sd, -)
  key=$(printf '%s' "$includes" | sha256sum | cut -c1-12)
  ROOTFS=$CONTAINER_CACHE/korval-package-rootfs-$key
  exec 8>"$CONTAINER_CACHE/korval-package-rootfs.lock"
  flock -w 900 8 || skip "another test holds the root file system lock for 15 minutes"
  if [ ! -d "$ROOTFS" ]; then
    log "building the root file system with $includes"
    rm -rf "$ROOTFS.new"
    if ! TMPDIR=$CONTAINER_CACHE mmdebstrap --variant=minbase --include="$includes" \
      --customize-hook='systemctl --root="$1" mask apt-daily.timer apt-daily-upgrade.timer dpkg-db-backup.timer e2scrub_all.timer fstrim.timer console-getty.service' \
      --customize-hook='echo korvaltest > "$1/etc/hostname"' \
      bookworm "$ROOTFS.new" >"$WORK/mmdebstrap.log" 2>&1; then
      tail -n 20 "$WORK/mmdebstrap.log"
      rm -rf "$ROOTFS.new"
      flock -u 8
      skip "the root file system could not be built (no Debian mirror reachable?)"
    fi
    mv "$ROOTFS.new" "$ROOTFS"
    # Trees made for the dependencies of an older package are not used again.
    find "$CONTAINER_CACHE" -maxdepth 1 -name 'korval-package-rootfs-*' ! -name "${ROOTFS##*/}" \
      -type d -exec rm -rf {} + 2>/dev/null || true
  fi
  flock -u 8
  log "root file system $ROOTFS ($(du -sh "$ROOTFS" | cut -f1))"
}

# Boots ROOTFS ephemerally; sets NSPAWN_PID, LEADER (the container's PID 1)
# and BUS (the address of its system bus). Skips when no systemd comes up.
container_boot() {
  command -v systemd-nspawn >/dev/null || skip "systemd-nspawn is not installed (package systemd-container)"
  MACHINE=korvalpkg$$
  BUSDIR=$WORK/bus
  mkdir -p "$BUSDIR"
  for h in systemd unified; do
    mkdir -p "/sys/fs/cgroup/$h/$MACHINE" 2>/dev/null || skip "no cgroup of our own can be made under /sys/fs/cgroup/$h"
  done
  # The service tests' launcher: it moves itself into a cgroup of its own
  # first, so the container's systemd never manages this machine's root cgroup.
  setsid sh "$CONTAINER_BOOT" "$ROOTFS" "$BUSDIR" "$MACHINE" </dev/null >"$WORK/boot.log" 2>&1 &
  NSPAWN_PID=$!
  trap container_shutdown EXIT
  BUS=unix:path=$BUSDIR/system_bus_socket
  local _ state
  for _ in $(seq 600); do
    kill -0 "$NSPAWN_PID" 2>/dev/null || { tail -n 20 "$WORK/boot.log"; skip "systemd-nspawn ended while booting"; }
    state=$(DBUS_SYSTEM_BUS_ADDRESS=$BUS busctl --timeout=1 get-property org.freedesktop.systemd1 \
      /org/freedesktop/systemd1 org.freedesktop.systemd1.Manager SystemState 2>/dev/null) || state=
    case "$state" in *running* | *degraded*) break ;; esac
    sleep 0.1
  done
  case "$state" in *running* | *degraded*) ;; *)
    tail -n 20 "$WORK/boot.log"
    skip "the container's systemd did not come up within 60 s" ;;
  esac
  LEADER=$(pgrep -P "$NSPAWN_PID" | head -n 1)
  [ -n "$LEADER" ] || fail "no PID 1 of the container found"
  log "container $MACHINE up (nspawn $NSPAWN_PID, PID 1 outside: $LEADER, state $state)"
}

container_shutdown() {
  [ -n "${NSPAWN_PID:-}" ] || return 0
  kill -TERM "$NSPAWN_PID" 2>/dev/null || true
  local _
  for _ in $(seq 150); do
    kill -0 "$NSPAWN_PID" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$NSPAWN_PID" 2>/dev/null || true
  wait "$NSPAWN_PID" 2>/dev/null || true
  rm -f "$BUSDIR/system_bus_socket"
  for h in systemd unified; do
    if [ -d "/sys/fs/cgroup/$h/$MACHINE" ]; then
      find "/sys/fs/cgroup/$h/$MACHINE" -depth -type d -exec rmdir {} + 2>/dev/null || true
    fi
  done
  NSPAWN_PID=
}

# Runs a command inside the container, in every namespace of its PID 1.
inside() {
  nsenter -t "$LEADER" -m -u -i -n -p -C -- env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin \
    LANG=C.UTF-8 DEBIAN_FRONTEND=noninteractive "$@"
}

# The path of a file of the container, as seen from outside.
container_path() { printf '/proc/%s/root%s' "$LEADER" "$1"; }

# wait_until SECONDS DESCRIPTION COMMAND...: polls COMMAND every 0.1 s.
wait_until() {
  local limit=$1 what=$2 _
  shift 2
  for _ in $(seq $((limit * 10))); do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  fail "not within $limit s: $what"
}
