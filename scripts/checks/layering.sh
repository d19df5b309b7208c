#!/usr/bin/env bash
# The library layers (docs/architecture.md):
#   base <- platform <- core <- transport, audio <- send, receive, update <- ui <- app
# Fails when a file of src/<lib>/ includes a library of its own layer or of a
# higher one (only its own library and the layers below are allowed), and
# when a library's DEPS in CMakeLists.txt are not exactly the libraries its
# files include. scripts/test runs it; it needs no build.
set -uo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
declare -A rank=([base]=0 [platform]=1 [core]=2 [transport]=3 [audio]=3
                 [send]=4 [receive]=4 [update]=4 [ui]=5 [app]=6)
status=0
fail() { echo "$*"; status=1; }

# divadir_subsystem(<lib> [DEPS <lib>...]) lines of CMakeLists.txt.
declare -A deps
while read -r name rest; do
  deps[$name]=$rest
done < <(sed -nE 's/^divadir_subsystem\(([a-z_]+)( DEPS ([a-z_ ]+))?\)[[:space:]]*$/\1 \3/p' "$root/CMakeLists.txt")

# Every folder of src/ has its place in the order (build_settings.h.in is a file).
for dir in "$root"/src/*/; do
  lib=$(basename "$dir")
  [ -n "${rank[$lib]+x}" ] || fail "src/$lib: not a known layer; add it to scripts/checks/layering.sh and docs/architecture.md"
done

checked=0
for lib in "${!rank[@]}"; do
  dir=$root/src/$lib
  # A declared library without a folder (none today) has nothing to check.
  [ -d "$dir" ] || continue
  if [ -z "${deps[$lib]+x}" ]; then
    fail "src/$lib: no divadir_subsystem($lib ...) in CMakeLists.txt"
    continue
  fi
  used=()
  while IFS=: read -r file line included; do
    target=${included%%/*}
    [ "$target" = "$lib" ] && continue
    # Generated headers (divadir/build_settings.h) belong to no layer.
    [ -n "${rank[$target]+x}" ] || continue
    checked=$((checked + 1))
    if (( rank[$target] >= rank[$lib] )); then
      fail "${file#"$root"/}:$line: $lib includes \"$included\" (only $lib and the layers below it may be included)"
    fi
    used+=("$target")
  done < <(grep -HnE '^[[:space:]]*#[[:space:]]*include[[:space:]]+"[a-z_]+/' "$dir"/*.h "$dir"/*.cpp 2>/dev/null |
           sed -E 's/^([^:]+):([0-9]+):[[:space:]]*#[[:space:]]*include[[:space:]]+"([^"]+)".*/\1:\2:\3/')
  want=$(printf '%s\n' "${used[@]}" | sed '/^$/d' | sort -u | tr '\n' ' ')
  have=$(printf '%s\n' ${deps[$lib]} | sed '/^$/d' | sort -u | tr '\n' ' ')
  if [ "$want" != "$have" ]; then
    fail "CMakeLists.txt: divadir_subsystem($lib DEPS ${deps[$lib]}) but src/$lib includes: ${want:-nothing}"
  fi
done

[ $status -eq 0 ] && echo "layering: ${#deps[@]} libraries, $checked includes across libraries, all downward and declared"
exit $status
