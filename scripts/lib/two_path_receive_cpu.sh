#!/usr/bin/env bash
# CPU of one receive link read over one path and over two (docs/performance.md,
# "Two paths: receive").
#
# A relay on 127.0.0.170 carries one AAC tone twice (FFmpeg's tee muxer
# publishes "cpu" and "cpu_b" from one encoder, as a two-path sender does);
# divadir-cli (the linux-release build) receives it on a null sink of a
# private PulseAudio daemon, alternately with one path and with two (path B
# through 127.0.0.171: the same relay reached at another address, through
# scripts/lib/udp_impair.py without loss or delay, since a relay listening
# on every address answers from the wrong one). Each
# round lets the link settle, then takes the CLI's user + system time over
# SECONDS_PER seconds from /proc. Run it in a network namespace of its own
# (ip netns exec NS scripts/lib/two_path_receive_cpu.sh); it prints one line
# per run and the medians.
#
#   ROUNDS=3 SECONDS_PER=30 scripts/lib/two_path_receive_cpu.sh
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BIN=${DIVADIR_BIN:-$ROOT/build/linux-release/bin}
ROUNDS=${ROUNDS:-3}
SECONDS_PER=${SECONDS_PER:-30}
RELAY=127.0.0.170
ALIAS=127.0.0.171
. "$ROOT/scripts/lib/services.sh"

work=$(mktemp -d)
cleanup() {
  [ -n "${cli:-}" ] && kill "$cli" 2>/dev/null || true
  [ -n "${ff:-}" ] && kill "$ff" 2>/dev/null || true
  [ -n "${relay:-}" ] && kill "$relay" 2>/dev/null || true
  [ -n "${alias:-}" ] && kill "$alias" 2>/dev/null || true
  wait 2>/dev/null || true
  stop_services
  [ -n "${KEEP:-}" ] || rm -rf "$work"; [ -n "${KEEP:-}" ] && echo "kept $work"
}
trap cleanup EXIT

start_pulse "$work/pulse" cpu_out
"$BIN/divadir-audio-server" --listen "$RELAY" >"$work/relay.log" 2>&1 &
relay=$!
python3 "$ROOT/scripts/lib/udp_impair.py" --listen "$ALIAS:8890" --to "$RELAY:8890" >"$work/alias.log" 2>&1 &
alias=$!
sleep 1
url="srt://$RELAY:8890?pkt_size=1316&mode=caller&transtype=live&streamid=publish:"
ffmpeg -nostdin -hide_banner -loglevel error -re -f lavfi -i "aevalsrc=0.25*sin(2*PI*997*t):s=48000" -ac 1 \
  -c:a aac -b:a 128k -map 0:a -f tee "[f=mpegts:onfail=ignore]${url}cpu|[f=mpegts:onfail=ignore]${url}cpu_b" \
  >"$work/ffmpeg.log" 2>&1 &
ff=$!
sleep 2

ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
hz=$(getconf CLK_TCK)
declare -A results
for round in $(seq 1 "$ROUNDS"); do
  for mode in one two; do
    args=(run --server "$RELAY" --latency 300 --receive1 cpu --output1 cpu_out)
    [ "$mode" = two ] && args+=(--server-b "$ALIAS")
    LOCALAPPDATA="$work/app-$mode-$round" "$BIN/divadir-cli" "${args[@]}" >"$work/cli-$mode-$round.log" 2>&1 &
    cli=$!
    for _ in $(seq 1 200); do
      grep -q '"link":"receive1","state":2' "$work/cli-$mode-$round.log" && break
      sleep 0.1
    done
    sleep 5
    t0=$(ticks "$cli")
    sleep "$SECONDS_PER"
    t1=$(ticks "$cli")
    load=$(cut -d' ' -f1 /proc/loadavg)
    kill -INT "$cli"
    wait "$cli" || true
    cli=
    pct=$(awk -v d=$((t1 - t0)) -v hz="$hz" -v s="$SECONDS_PER" 'BEGIN { printf "%.2f", 100 * d / hz / s }')
    results[$mode]+="$pct "
    echo "round $round, $mode path(s): ${pct} % of a core (load average $load)"
  done
done
median() { tr ' ' '\n' | grep -v '^$' | sort -n | awk '{a[NR]=$1} END {print a[int((NR + 1) / 2)]}'; }
one=$(echo "${results[one]}" | median)
two=$(echo "${results[two]}" | median)
echo "median: one path ${one} %, two paths ${two} % ($(awk -v a="$one" -v b="$two" 'BEGIN { printf "%.2f", b / a }') x)"
# Both paths really carried the link: readers of "cpu" (one per run) and of
# "cpu_b" (one per two-path run).
echo "readers the relay accepted: $(grep -c 'accepted reader "cpu"' "$work/relay.log") of cpu," \
  "$(grep -c 'accepted reader "cpu_b"' "$work/relay.log") of cpu_b (rounds: $ROUNDS)"
