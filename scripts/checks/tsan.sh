#!/usr/bin/env bash
# The ThreadSanitizer run of the concurrency tests: task sets, channels and
# cancellation (base), the send control with both senders, the receive
# links, and the relay (its test starts the relay built with TSan too). Only
# those targets are built (preset tsan, build/tsan), so this costs a
# fraction of a full build. Any report fails the check.
#
# Needs the private PulseAudio server that scripts/test starts (PULSE_SERVER).
set -uo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
jobs=${DIVADIR_JOBS:-2}

cmake --preset tsan >"$root/build/tsan-configure.log" 2>&1 || { cat "$root/build/tsan-configure.log"; exit 1; }
cmake --build --preset tsan --target test_tsan divadir-audio-server -j "$jobs" >"$root/build/tsan-build.log" 2>&1 || {
  tail -50 "$root/build/tsan-build.log"; exit 1; }

# halt_on_error: the first report fails the run. The suppressions name only
# races inside the uninstrumented libraries the links call (their own
# threads synchronise in ways TSan cannot see).
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$root/scripts/checks/tsan.supp ${TSAN_OPTIONS:-}"
log="$root/build/tsan-tests.log"
"$root/build/tsan/tests/test_tsan" --gtest_color=no >"$log" 2>&1
status=$?
grep -E '^\[  (PASSED|FAILED) +\]|^\[==========\] [0-9]+ tests' "$log"
if [ $status -ne 0 ] || grep -q "WARNING: ThreadSanitizer" "$log"; then
  grep -n -A40 "WARNING: ThreadSanitizer" "$log" | head -120
  grep -E '^\[  FAILED  \]' "$log"
  exit 1
fi
echo "tsan.sh: build and run took ${SECONDS} s"
exit 0
