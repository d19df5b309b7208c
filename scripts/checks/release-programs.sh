#!/usr/bin/env bash
# The programs users run (scripts/run, scripts/soak, the README's examples)
# come from the release preset: in the sanitizer build of the tests, the leak
# checker's report on libVLC's plugins turns a clean receive session's exit
# code into 1. Fails when one of them points back at the sanitizer build.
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
exit $status
