#!/bin/bash
# The soak for hours: the five-minute soak of the tests (four groups of
# sixteen simulated UPS devices, the real service host, kernels, Herald and
# an SMTP server, a fault every minute: a kernel killed, the service killed
# and started again, the mail server down for 90 s, Herald killed in the
# middle of a send, a kernel stopped for 20 s) repeated for the hours asked,
# with the same checks at the end: every journal event in a mail, nothing
# mailed twice but the digest Herald was killed in, every killed kernel
# restarted and told, no link lost. Ends with one summary line.
#
#   bench/soak/soak.sh [--hours H] [--build DIR]
#
# --hours: 1 by default (12 cycles of 5 minutes); --build: a build folder
# with the test binaries (default build of the tree, built here). Needs root
# (namespaces of its own for the service and its network), nsenter and
# /usr/bin/python3 with python3-aiosmtpd.
set -u
here=$(cd "$(dirname "$0")" && pwd)
tree=$(cd "$here/../.." && pwd)
build=$tree/build
hours=1
while [ $# -gt 0 ]; do
  case "$1" in
    --hours) hours=$2; shift 2 ;;
    --build) build=$2; shift 2 ;;
    *) echo "usage: $0 [--hours H] [--build DIR]" >&2; exit 2 ;;
  esac
done
case "$hours" in
  ''|*[!0-9.]*) echo "--hours takes a number" >&2; exit 2 ;;
esac
cycles=$(awk -v h="$hours" 'BEGIN { c = int(h * 12 + 0.5); print (c < 1 ? 1 : c) }')
if [ ! -d "$build" ]; then
  cmake -S "$tree" -B "$build" -G Ninja >/dev/null || exit 1
fi
cmake --build "$build" --target mail_soak_tests KORVALsvc KORVALcore Herald upssim -j 6 \
  >/dev/null || exit 1
log=$(mktemp -t korval-soak.XXXXXX)
trap 'rm -f "$log"' EXIT
echo "soak: $cycles cycle(s) of 5 minutes, about $((cycles * 5 + 6)) minutes in all"
KORVAL_SOAK_CYCLES=$cycles "$build/bin/mail_soak_tests" \
  --gtest_filter='Soak.FourGroupsOfSixteenWithAFaultEveryMinute' 2>&1 | tee "$log"
status=${PIPESTATUS[0]}
summary=$(grep '^soak: ' "$log" | tail -1)
if [ "$status" -eq 0 ]; then
  echo "pass  ${summary:-soak: no figures}"
else
  echo "FAIL  ${summary:-soak: no figures (the run ended early)}"
fi
exit "$status"
