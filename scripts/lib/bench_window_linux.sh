#!/usr/bin/env bash
# scripts/bench-window --linux: the native program's idle CPU and its
# resident memory with three links running (see scripts/bench-window).
#
#   scripts/lib/bench_window_linux.sh DIVADIR IDLE_SECONDS
set -uo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
exe=$1
idle=$2
# shellcheck source=services.sh
. "$root/scripts/lib/services.sh"
bin=$(dirname "$exe")
work="$root/build/bench-window-linux"
rm -rf "$work"; mkdir -p "$work"
app_pid=""
helpers=()

close_program() {
  [ -n "$app_pid" ] || return 0
  # SIGTERM: the window closes as by its close box, saving and stopping its links.
  kill -TERM "$app_pid" 2>/dev/null
  for _ in $(seq 1 100); do
    kill -0 "$app_pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -9 "$app_pid" 2>/dev/null || true
  wait "$app_pid" 2>/dev/null || true
  app_pid=""
}
cleanup() {
  trap - EXIT INT TERM
  close_program
  local p
  for p in "${helpers[@]}"; do kill "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
  stop_services
}
trap cleanup EXIT
trap 'exit 130' INT TERM

if [ -z "${DISPLAY:-}" ] || ! xdpyinfo >/dev/null 2>&1; then start_xvfb || exit 1; fi
pactl info >/dev/null 2>&1 || start_pulse "$work/pulse" || exit 1
pactl list short sinks | grep -q sonvale_c ||
  pactl load-module module-null-sink sink_name=sonvale_c rate=48000 channels=1 sink_properties=device.description=sonvale_c >/dev/null

# start DIR SENDID RECV1 RECV2 AUTO: the program with a configuration of its own.
start() {
  local dir=$1
  mkdir -p "$dir/Sonvale/DIVadir" "$dir/tmp"
  printf '[Sonvale DI Vadir]\ncodec=opus\nbitrate=96\ninput=Monitor of sonvale_c\nsend=%s\nreceive=%s\nreceive2=%s\nauto_connect=%s\nauto_send=%s\nauto_receive1=%s\nauto_receive2=%s\n' \
    "$2" "$3" "$4" "$5" "$5" "$5" "$5" >"$dir/Sonvale/DIVadir/config.ini"
  LOCALAPPDATA="$dir" TMPDIR="$dir/tmp" NO_AT_BRIDGE=1 DBUS_SESSION_BUS_ADDRESS= "$exe" >"$dir/stderr.txt" 2>&1 &
  app_pid=$!
  for _ in $(seq 1 300); do
    xdotool search --all --onlyvisible --pid "$app_pid" --name '^DI Vadir Sonvale$' >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  echo "no window after 30 s" >&2
  cat "$dir/stderr.txt" >&2
  return 1
}

cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat" 2>/dev/null || echo 0; }
hz=$(getconf CLK_TCK)

echo "== idle CPU of divadir, no link running ($idle s, after 10 s for the scans)"
start "$work/idle" "" "" "" false || exit 1
sleep 10
a0=$(cpu_ticks "$app_pid")
sleep "$idle"
a1=$(cpu_ticks "$app_pid")
idle_pct=$(awk -v d=$((a1 - a0)) -v hz="$hz" -v s="$idle" 'BEGIN { printf "%.2f", 100 * d / hz / s }')
close_program

echo "== resident memory with three links running"
"$bin/divadir-audio-server" --listen 127.0.0.1 --port 8890 2>"$work/relay.log" &
helpers+=($!)
until grep -q "^listening on" "$work/relay.log"; do sleep 0.1; done
ffmpeg -nostdin -hide_banner -loglevel error -re -f lavfi -i "aevalsrc=0.2512*sin(2*PI*997*t):s=48000" -ac 1 \
  -f pulse -device sonvale_c "bench tone" &
helpers+=($!)
for id in bench-volta bench-volta2; do
  ffmpeg -nostdin -hide_banner -loglevel error -re -f lavfi -i "aevalsrc=0.2512*sin(2*PI*440*t):s=48000" -ac 1 \
    -c:a aac -b:a 96k -f mpegts "srt://127.0.0.1:8890?streamid=publish:$id&mode=caller&transtype=live" &
  helpers+=($!)
done
sleep 2
start "$work/links" bench-ida bench-volta bench-volta2 true || exit 1
links=0
for _ in $(seq 1 300); do
  links=$(grep -c 'accepted \(publisher "bench-ida"\|reader "bench-volta"\|reader "bench-volta2"\)' "$work/relay.log")
  [ "$links" -ge 3 ] && break
  sleep 0.1
done
[ "$links" -ge 3 ] || { echo "the three links did not all connect:" >&2; cat "$work/relay.log" >&2; exit 1; }
sleep 20
rss=$(awk '/^VmRSS/ {print $2}' "/proc/$app_pid/status")
hwm=$(awk '/^VmHWM/ {print $2}' "/proc/$app_pid/status")
close_program

echo
echo "idle CPU: divadir $idle_pct % of one core"
echo "RSS with three links: $((rss / 1024)) MB (peak $((hwm / 1024)) MB)"
