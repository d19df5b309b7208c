# Private display and sound servers for tests and the local demo.
# Source this file; every server is started in the background, its PID kept,
# and stopped by PID from stop_services (call it from an EXIT trap).

_svc_pids=()

# start_xvfb: starts Xvfb on the first free display number from 90 up and
# exports DISPLAY.
start_xvfb() {
  local n=90
  while [ -e "/tmp/.X${n}-lock" ] || [ -e "/tmp/.X11-unix/X${n}" ]; do n=$((n + 1)); done
  Xvfb ":${n}" -screen 0 1280x1024x24 -nolisten tcp >/dev/null 2>&1 &
  _svc_pids+=($!)
  export DISPLAY=":${n}"
  local i
  for i in $(seq 1 100); do
    [ -e "/tmp/.X11-unix/X${n}" ] && return 0
    sleep 0.1
  done
  echo "Xvfb did not start on :${n}" >&2
  return 1
}

# start_pulse DIR [SINK ...]: starts a private PulseAudio daemon whose socket
# lives in DIR, with one 48 kHz mono null sink per SINK name (default: the
# four test sinks sonvale_a … sonvale_d), and exports PULSE_SERVER. The
# default output plays into the first sink, the default input records the
# second one's monitor (never the first: a program using both defaults must
# not hear itself).
start_pulse() {
  local dir=$1; shift
  local sinks=("$@")
  [ ${#sinks[@]} -eq 0 ] && sinks=(sonvale_a sonvale_b sonvale_c sonvale_d)
  rm -rf "$dir"; mkdir -p "$dir"; chmod 700 "$dir"
  {
    echo "load-module module-native-protocol-unix socket=$dir/native auth-anonymous=1"
    local s
    for s in "${sinks[@]}"; do
      echo "load-module module-null-sink sink_name=$s rate=48000 channels=1 sink_properties=device.description=$s"
    done
    echo "set-default-sink ${sinks[0]}"
    echo "set-default-source ${sinks[1]:-${sinks[0]}}.monitor"
  } >"$dir/default.pa"
  HOME="$dir" XDG_RUNTIME_DIR="$dir" PULSE_RUNTIME_PATH="$dir" \
    pulseaudio -n --daemonize=no --exit-idle-time=-1 --disallow-exit=yes \
      --use-pid-file=no --system=no -F "$dir/default.pa" --log-target=file:"$dir/pulse.log" \
      >/dev/null 2>&1 &
  _svc_pids+=($!)
  export PULSE_SERVER="unix:$dir/native"
  local i
  for i in $(seq 1 100); do
    pactl info >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  echo "PulseAudio did not start (see $dir/pulse.log)" >&2
  return 1
}

stop_services() {
  local p
  for p in "${_svc_pids[@]}"; do
    kill "$p" 2>/dev/null || true
  done
  for p in "${_svc_pids[@]}"; do
    for _ in $(seq 1 50); do
      kill -0 "$p" 2>/dev/null || break
      sleep 0.1
    done
    kill -9 "$p" 2>/dev/null || true
    wait "$p" 2>/dev/null || true
  done
  _svc_pids=()
}
