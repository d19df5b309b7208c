#!/usr/bin/env bash
# The fuzzers: every libFuzzer target of tests/fuzz runs for a bounded time
# (DIVADIR_FUZZ_SECONDS each, default 10) from its seed corpus, with
# AddressSanitizer and UndefinedBehaviorSanitizer. A crash fails the check
# and names the input; copy it into tests/fuzz/regressions/<target>/ (the
# ordinary tests replay every file there) and mend the parser.
#
# Builds the fuzz preset (clang 19, build/fuzz), the targets only.
set -uo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
seconds=${DIVADIR_FUZZ_SECONDS:-10}
jobs=${DIVADIR_JOBS:-2}
build="$root/build/fuzz"
work="$build/runs"

cmake --preset fuzz >"$root/build/fuzz-configure.log" 2>&1 || { cat "$root/build/fuzz-configure.log"; exit 1; }
cmake --build --preset fuzz --target divadir-fuzzers -j "$jobs" >"$root/build/fuzz-build.log" 2>&1 || {
  tail -50 "$root/build/fuzz-build.log"; exit 1; }

status=0
rm -rf "$work"
for target in "$build"/fuzz/fuzz_*; do
  [ -x "$target" ] || continue
  name=${target##*/fuzz_}
  seeds="$root/tests/fuzz/corpus/$name"
  corpus="$work/$name/corpus"
  artifacts="$work/$name/"
  mkdir -p "$corpus"
  # The run's own corpus grows; the seeds in the tree stay as they are.
  cp "$seeds"/* "$corpus"/ 2>/dev/null || true
  if "$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=70000 \
       -print_final_stats=1 -artifact_prefix="$artifacts" "$corpus" >"$work/$name.log" 2>&1; then
    runs=$(sed -nE 's/^stat::number_of_executed_units: *([0-9]+)/\1/p' "$work/$name.log")
    echo "fuzz $name: ${runs:-?} inputs in ${seconds} s, no fault"
  else
    echo "fuzz $name: FAILED"
    tail -40 "$work/$name.log"
    ls "$artifacts" | grep -E '^(crash|leak|timeout|oom)-' | sed "s|^|  input: $artifacts|"
    status=1
  fi
done
[ -n "$(ls "$build"/fuzz/ 2>/dev/null)" ] || { echo "no fuzz targets built"; status=1; }
echo "fuzz.sh: build and runs took ${SECONDS} s"
exit $status
