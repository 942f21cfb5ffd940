#!/usr/bin/env bash
# Runs one fuzz target for a bounded time on a fresh copy of its seed corpus.
#   run_fuzzer.sh <fuzzer> <seed folder> <work folder> <seconds> [libFuzzer flags]
# The work folder gets the corpus copy (which the run grows), the temporary
# files of the target (TMPDIR), the whole output in fuzz.log and any crashing
# input under artifacts/. Only the summary lines reach stdout, and the end of
# the log when the run fails.
set -euo pipefail
fuzzer=$1
seeds=$2
work=$3
seconds=$4
shift 4

rm -rf "$work/corpus" "$work/tmp" "$work/artifacts"
mkdir -p "$work/corpus" "$work/tmp" "$work/artifacts"
cp -R "$seeds/." "$work/corpus/"
export TMPDIR="$work/tmp"
# A small quarantine keeps the memory of a long run low; options set outside win.
export ASAN_OPTIONS="quarantine_size_mb=16${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

log="$work/fuzz.log"
status=0
"$fuzzer" -max_total_time="$seconds" -rss_limit_mb=1024 -timeout=5 -print_final_stats=1 \
  -artifact_prefix="$work/artifacts/" "$@" "$work/corpus" >"$log" 2>&1 || status=$?
grep -E '^#[0-9]+[[:space:]]+(INITED|DONE)|^Done|^stat::' "$log" || true
if [ "$status" -ne 0 ]; then
  echo "--- $(basename "$fuzzer") failed with status $status; the end of $log:"
  tail -n 60 "$log"
fi
exit "$status"
