#!/bin/sh
# make_rootfs.sh [ROOTFS]: builds, once, the root file system in which the
# tests boot a real systemd (systemd-nspawn), and prints its path. A finished
# tree is marked with a ".complete" file and reused; a broken attempt is
# removed. The tree lives under /var/tmp (never /tmp: a booted systemd empties
# /tmp of whatever machine it was started on).
set -eu
# The default path carries a digest of this script, so a changed package list
# builds a new tree instead of reusing the old one.
ROOTFS=${1:-/var/tmp/korval-systemd-rootfs-$(sha256sum "$0" | cut -c1-12)}
if [ -e "$ROOTFS/.complete" ]; then
  echo "$ROOTFS"
  exit 0
fi
# One builder at a time; a second caller waits and then reuses the tree.
mkdir -p "$(dirname "$ROOTFS")"
exec 9>"$ROOTFS.lock"
flock 9
if [ -e "$ROOTFS/.complete" ]; then
  echo "$ROOTFS"
  exit 0
fi
rm -rf "$ROOTFS"
TMPDIR=/var/tmp mmdebstrap --quiet --variant=minbase \
  --include=systemd,systemd-sysv,dbus,passwd,adduser,libsystemd0 \
  --customize-hook='systemctl --root="$1" mask apt-daily.timer apt-daily-upgrade.timer dpkg-db-backup.timer e2scrub_all.timer fstrim.timer console-getty.service' \
  --customize-hook='echo korvaltest > "$1/etc/hostname"' \
  bookworm "$ROOTFS" >&2 || { rm -rf "$ROOTFS"; exit 1; }
touch "$ROOTFS/.complete"
echo "$ROOTFS"
