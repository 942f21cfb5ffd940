#!/usr/bin/env bash
# The package on a machine where systemd does not run: a container of the
# same root file system that runs only a shell. The package installs, says
# that the service must be started by hand, makes the user, the data root,
# the key and "UserPath.dat" (and leaves them as they are when its postinst
# runs again), installs no unit; a removal keeps the data, a purge removes it.
#
# without_systemd.sh DEB_FOLDER WORK_FOLDER
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
DEB_FOLDER=$1
WORK=$2
# shellcheck source=container.sh
. "$HERE/container.sh"

[ "$(id -u)" = 0 ] || skip "a container needs root"
command -v systemd-nspawn >/dev/null || skip "systemd-nspawn is not installed (package systemd-container)"
DEB=$(find "$DEB_FOLDER" -maxdepth 1 -name 'korvaldesk_*.deb' | sort | tail -n 1)
[ -n "$DEB" ] || fail "no korvaldesk_*.deb in $DEB_FOLDER"
rm -rf "$WORK"
mkdir -p "$WORK"
container_rootfs "$DEB"
cp "$DEB" "$WORK/"

cat >"$WORK/inside.sh" <<'INSIDE'
set -eu
fail() { echo "FAILED: $*"; exit 1; }
trap '[ $? -eq 0 ] || echo "FAILED: a command above"' EXIT
echo "inside: running"
deb=$(ls /mnt/work/korvaldesk_*.deb)
[ ! -d /run/systemd/system ] || fail "systemd seems to run in this container"

apt-get install -y --no-install-recommends "$deb" >/tmp/install.log 2>&1 || { cat /tmp/install.log; fail "apt-get install"; }
if [ -x /opt/KORVALdesk/KORVALsvc ]; then
  grep -q "systemd does not run on this machine" /tmp/install.log || { cat /tmp/install.log; fail "no word that systemd does not run"; }
  grep -q "start the service by hand" /tmp/install.log || fail "no hint how to start the service"
else
  echo "step skipped: the package has no KORVALsvc: the word to start it by hand not checked"
fi
[ "$(id -gn korval)" = korval ] || fail "no user korval"
[ "$(stat -c '%U:%G %a' /var/lib/KORVALdesk)" = "root:korval 2770" ] || fail "data root $(stat -c '%U:%G %a' /var/lib/KORVALdesk)"
[ "$(stat -c '%U:%G %a %s' /etc/KORVALdesk/seal.key)" = "korval:korval 600 32" ] ||
  fail "private key $(stat -c '%U:%G %a %s' /etc/KORVALdesk/seal.key)"
[ "$(stat -c '%U:%G %a %s' /etc/KORVALdesk/seal.pub)" = "root:root 644 32" ] ||
  fail "public key $(stat -c '%U:%G %a %s' /etc/KORVALdesk/seal.pub)"
[ ! -e /etc/KORVALdesk/secret.key ] || fail "the group-readable key of older versions was made"
[ ! -e /etc/systemd/system/KORVALdeskService.service ] || fail "a unit file was installed"
printf '/var/lib/KORVALdesk/\r\n,' >/tmp/UserPath.expected
cmp /tmp/UserPath.expected /opt/KORVALdesk/UserPath.dat || fail "UserPath.dat does not name the data root"

# The postinst once more: nothing of what it made is replaced.
key=$(sha256sum /etc/KORVALdesk/seal.key /etc/KORVALdesk/seal.pub)
echo "mine" >/opt/KORVALdesk/UserPath.dat
chmod 2750 /var/lib/KORVALdesk
dpkg-statoverride --add root korval 2750 /var/lib/KORVALdesk
/var/lib/dpkg/info/korvaldesk.postinst configure 0.1-1 >/dev/null
[ "$(sha256sum /etc/KORVALdesk/seal.key /etc/KORVALdesk/seal.pub)" = "$key" ] ||
  fail "the second postinst replaced the key pair"
[ "$(cat /opt/KORVALdesk/UserPath.dat)" = mine ] || fail "the second postinst rewrote UserPath.dat"
cp /tmp/UserPath.expected /opt/KORVALdesk/UserPath.dat
[ "$(stat -c %a /var/lib/KORVALdesk)" = 2750 ] || fail "the second postinst ignored the administrator's statoverride"
dpkg-statoverride --remove /var/lib/KORVALdesk
chmod 2770 /var/lib/KORVALdesk

# An upgrade from a version with the old key that every member could read:
# the stored password is sealed and that key is gone.
head -c 32 /dev/urandom >/etc/KORVALdesk/secret.key
chown root:korval /etc/KORVALdesk/secret.key
chmod 0640 /etc/KORVALdesk/secret.key
printf '[Email]\r\nSMTP=smtp.example.org\r\nPort=587\r\nUserName=ups@example.org\r\nPassword=plain-Pw\r\n' \
  >/var/lib/KORVALdesk/KORVALManager.ini
upgrade=$(/var/lib/dpkg/info/korvaldesk.postinst configure 0.1-1)
printf '%s\n' "$upgrade" | grep -q 'mail password bound to smtp.example.org:587 as ups@example.org$' ||
  fail "the upgrade did not show the binding: $upgrade"
[ ! -e /etc/KORVALdesk/secret.key ] || fail "the upgrade left the old key"
grep -q '^Password=seal2:' /var/lib/KORVALdesk/KORVALManager.ini ||
  fail "the upgrade did not seal the stored password: $(cat /var/lib/KORVALdesk/KORVALManager.ini)"
! grep -q plain-Pw /var/lib/KORVALdesk/KORVALManager.ini || fail "the password is still in the clear"
[ "$(sha256sum /etc/KORVALdesk/seal.key /etc/KORVALdesk/seal.pub)" = "$key" ] ||
  fail "the upgrade replaced the key pair"
rm /var/lib/KORVALdesk/KORVALManager.ini

# The service started by hand as the README says: it starts the kernel of
# the listed group; the removal ends both.
suite_running() {
  for p in /proc/[0-9]*; do
    case "$(cat "$p/comm" 2>/dev/null)" in KORVALcore | KORVALsvc) echo "${p#/proc/} $(cat "$p/comm")" ;; esac
  done
}
if [ -x /opt/KORVALdesk/KORVALsvc ]; then
  runuser -u korval -- /opt/KORVALdesk/korvalctl groups add 7001 >/dev/null
  INVOCATION_ID=by-hand start-stop-daemon --start --background \
    --chuid korval:korval --umask 007 --exec /opt/KORVALdesk/KORVALsvc
  i=0
  until suite_running | grep -q KORVALcore; do
    i=$((i + 1))
    [ $i -lt 100 ] || fail "no kernel 10 s after the service was started by hand"
    sleep 0.1
  done
  [ "$(stat -c %U "/proc/$(suite_running | sed -n 's/ KORVALcore$//p' | head -n 1)")" = korval ] ||
    fail "the kernel does not run as korval"
fi
echo 7001 >>/var/lib/KORVALdesk/GroupList.txt

apt-get remove -y korvaldesk >/tmp/remove.log 2>&1 || { cat /tmp/remove.log; fail "apt-get remove"; }
grep -q 7001 /var/lib/KORVALdesk/GroupList.txt || fail "the removal took the data root"
[ -e /etc/KORVALdesk/seal.key ] || fail "the removal took the key pair"
[ ! -e /opt/KORVALdesk/KORVALcore ] || fail "the removal left the programs"
[ -z "$(suite_running)" ] || fail "the removal left programs of the suite running: $(suite_running)"
apt-get purge -y korvaldesk >/tmp/purge.log 2>&1 || { cat /tmp/purge.log; fail "apt-get purge"; }
for gone in /var/lib/KORVALdesk /etc/KORVALdesk /opt/KORVALdesk; do
  [ ! -e "$gone" ] || fail "$gone is still there after the purge"
done
echo PASSED
INSIDE

log "installing, configuring again, removing and purging in a container without systemd"
if ! systemd-nspawn --quiet --ephemeral -D "$ROOTFS" --register=no --keep-unit --private-network \
  --bind-ro="$WORK":/mnt/work -- /bin/sh /mnt/work/inside.sh >"$WORK/inside.log" 2>&1; then
  cat "$WORK/inside.log"
  grep -q '^inside: running' "$WORK/inside.log" || skip "systemd-nspawn could not run a container here"
  fail "see above"
fi
cat "$WORK/inside.log"
grep -q '^step skipped' "$WORK/inside.log" && exit "$SKIP"
log PASSED
