#!/bin/sh
# boot.sh ROOTFS BUSDIR NAME: boots a throw-away copy of ROOTFS with systemd as
# its PID 1; its system bus socket appears in BUSDIR. The launcher moves
# itself into a cgroup of its own first, so that the container's systemd never
# manages the machine's root cgroup; --keep-unit is needed because no systemd
# runs on the machine itself.
set -e
for h in systemd unified; do
  mkdir -p /sys/fs/cgroup/$h/$3 && echo $$ > /sys/fs/cgroup/$h/$3/cgroup.procs
done
exec systemd-nspawn --boot --ephemeral -D "$1" --machine="$3" --register=no --keep-unit \
  --private-network --bind="$2":/run/dbus
