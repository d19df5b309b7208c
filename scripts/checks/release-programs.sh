#!/usr/bin/env bash
# The programs users run (scripts/run, scripts/soak, the README's examples)
# come from the release preset: in the sanitizer build of the tests, the leak
# checker's report on libVLC's plugins turns a clean receive session's exit
# code into 1. Fails when one of them points back at the sanitizer build, or
# when a linux-release program the README names is not there once built.
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
status=0
for f in scripts/run scripts/soak; do
  if ! grep -q -- '--preset linux-release' "$root/$f"; then
    echo "$f: does not build with the linux-release preset"
    status=1
  fi
  if grep -nE -- '--preset linux([^-]|$)|build/linux/' "$root/$f"; then
    echo "$f: uses the sanitizer build"
    status=1
  fi
done
if grep -nE 'build/linux/bin/divadir-(cli|audio-server)' "$root/README.md"; then
  echo "README.md: an example runs a program of the sanitizer build"
  status=1
fi

# Every build/linux-release program the README names is where it says after
# the test command: package.sh (before this check) built the package's two
# programs in that tree, so what is left to build is the relay (two source
# files and a link) and whatever else the README names.
mapfile -t programs < <(grep -oE 'build/linux-release/bin/[a-z-]+' "$root/README.md" | sort -u | sed 's|.*/||')
if [ ${#programs[@]} -gt 0 ]; then
  if [ ! -f "$root/build/linux-release/CMakeCache.txt" ]; then
    cmake --preset linux-release >"$root/build/release-programs-configure.log" 2>&1 || {
      cat "$root/build/release-programs-configure.log"; exit 1; }
  fi
  cmake --build --preset linux-release --target "${programs[@]}" -j "${DIVADIR_JOBS:-2}" >"$root/build/release-programs.log" 2>&1 || {
    tail -30 "$root/build/release-programs.log"; echo "release-programs.sh: the README's programs did not build"; exit 1; }
  for p in "${programs[@]}"; do
    if [ ! -x "$root/build/linux-release/bin/$p" ]; then
      echo "README.md names build/linux-release/bin/$p, which the build did not leave there"
      status=1
    fi
  done
fi
exit $status
