#!/usr/bin/env bash
# The bench's tone-break counter finds a known hole and a known phase jump in
# synthetic sines and nothing in a clean one; scripts/test runs it, no build
# needed.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
exec python3 "$root/scripts/lib/tone_breaks.py" --self-test
