#!/usr/bin/env bash
# Sets up the machine, builds the suite and runs every test, builds it as
# Release (warnings are errors), then builds it again with AddressSanitizer
# and UndefinedBehaviorSanitizer and runs the tests again; last, it builds the
# libFuzzer targets with clang and runs each for a bounded time. At the end it
# says which tests were skipped and why (scripts/skipped_tests.py); as root on
# Debian with CI set, a skipped systemd, namespace or GUI test fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

echo "== layout (program folders stand alone; shared file names in common/)"
bash scripts/check_layout.sh

jobs=$(nproc 2>/dev/null || echo 2)

# Skip accounting: each ctest run keeps its results, whole, for the count at
# the end (ctest cuts a passing test's output to 1 kB otherwise).
skip_results=(--output-junit ctest-junit.xml
  --test-output-size-passed 1048576 --test-output-size-failed 1048576)

echo "== build (build/)"
cmake -S . -B build -G Ninja -DKORVAL_WERROR=ON
cmake --build build -j "$jobs"
echo "== tests (build/)"
ctest --test-dir build --output-on-failure -j "$jobs" "${skip_results[@]}"

# The packagers' build type: the optimiser finds warnings that the other
# builds miss. Its tests are built, to compile them at -O3, but not run again.
echo "== release build (build-release/)"
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DKORVAL_WERROR=ON
cmake --build build-release -j "$jobs"

echo "== sanitizer build (build-asan/)"
cmake -S . -B build-asan -G Ninja -DKORVAL_WERROR=ON -DKORVAL_SANITIZE=ON -DKORVAL_BUILD_BENCH=OFF
cmake --build build-asan -j "$jobs"
echo "== tests (build-asan/)"
export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1:detect_stack_use_after_return=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
ctest --test-dir build-asan --output-on-failure -j "$jobs" "${skip_results[@]}"

echo "== fuzz build (build-fuzz/)"
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DKORVAL_FUZZ=ON \
  -DKORVAL_BUILD_GUI=OFF -DKORVAL_BUILD_BENCH=OFF -DKORVAL_BUILD_TESTS=ON
cmake --build build-fuzz -j "$jobs" --target korval_fuzz
echo "== fuzz tests (build-fuzz/)"
ctest --test-dir build-fuzz -L fuzz --output-on-failure -j "$jobs"
for log in build-fuzz/tests/fuzz/*/fuzz.log; do
  printf '%-22s %s\n' "$(basename "$(dirname "$log")")" "$(grep -E '^#[0-9]+[[:space:]]+DONE' "$log" | tail -n 1)"
done

# Skip accounting: how many tests were skipped and why, by reason. Under CI
# (root, Debian, CI set) a skipped systemd, namespace or GUI test is a failure;
# KORVAL_ALLOW_SKIP=1 allows it by hand.
echo "== skipped tests"
python3 scripts/skipped_tests.py build build-asan
