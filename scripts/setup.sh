#!/usr/bin/env bash
# Installs the Debian packages that the suite needs to build, test and run the
# demo. Only what is missing is installed; running it again changes nothing.
set -euo pipefail

packages=(
  cmake ninja-build g++ pkg-config git
  libgtest-dev libgmock-dev libbenchmark-dev
  libasio-dev libsimpleini-dev
  libcurl4-openssl-dev libssl-dev
  qt6-base-dev fonts-liberation xvfb xauth
  snmpd snmp
  python3 python3-aiosmtpd
  openssl
  clang-format locales
  clang libclang-rt-14-dev strace
  mmdebstrap
  dpkg-dev lintian
  # libsystemd-dev comes pinned to the installed systemd below.
  dbus-daemon nlohmann-json3-dev
  # The display program: Qt Charts (its cmake files need the OpenGL ones) and a
  # session bus for its window contract; its tests read the window stacking.
  qt6-charts-dev libqt6opengl6-dev dbus x11-utils
  # the tray manager: its SVG icons, a tray host and X tools for its desktop tests
  libqt6svg6 trayer xdotool imagemagick x11-utils
  nut-client prometheus
  # the bridge: ICU's transliteration of display names into ASCII for NUT
  # clients; PyNUT, a NUT client of its own for the bridge's tests
  libicu-dev python3-nut
  # the bridge's TLS tests: certificates made with openssl, HTTPS with curl,
  # the NSS certificate database that Debian's NUT clients verify against
  openssl curl libnss3-tools
  iproute2
  # The container and namespace tests: unshare, nsenter and setpriv
  # (util-linux), pgrep (procps), busctl and a systemd to boot in the
  # container (a bare Debian image has none); under CI none may be skipped.
  util-linux procps systemd
  # gdbus, with which the desktop tests send the window messages by hand
  libglib2.0-bin
  # the bridge's web page in a real browser, and its JSON schema
  chromium chromium-driver python3-selenium python3-jsonschema
)

# node-nut, the NUT client of Node.js that the bridge's tests run, from npm
# where Node.js is installed; without it that test is skipped.
install_node_nut() {
  if [ "$(id -u)" -eq 0 ] && command -v npm >/dev/null 2>&1 &&
    [ ! -d "$(npm root -g 2>/dev/null)/node-nut" ]; then
    npm install -g --no-audit --no-fund node-nut@1.0.3 >/dev/null 2>&1 ||
      echo "setup: node-nut could not be installed from npm; its test is skipped" >&2
  fi
}

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
# sd-bus and systemd-nspawn (the service tests boot a systemd in a container):
# pinned to the installed systemd, or apt would upgrade the machine's systemd with them.
systemd_version=$(dpkg-query -W -f='${Version}' systemd 2>/dev/null || true)
for p in systemd-container libsystemd-dev; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p${systemd_version:+=$systemd_version}")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "setup: all packages present"
  install_node_nut
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "setup: missing packages: ${missing[*]}" >&2
  echo "setup: run this script as root to install them" >&2
  exit 1
fi

echo "setup: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
# The Debian snmpd package starts a system agent on port 161; the suite's tests
# and the simulator run their own agents, so the system one is not wanted.
if dpkg-query -W -f='${Status}' snmpd 2>/dev/null | grep -q 'install ok installed'; then
  systemctl disable --now snmpd >/dev/null 2>&1 || service snmpd stop >/dev/null 2>&1 || true
fi
# The Debian prometheus package starts a Prometheus server; the bridge's tests
# only need its promtool.
if dpkg-query -W -f='${Status}' prometheus 2>/dev/null | grep -q 'install ok installed'; then
  systemctl disable --now prometheus >/dev/null 2>&1 || service prometheus stop >/dev/null 2>&1 || true
fi
install_node_nut
echo "setup: done"
