# Test services, sourced by scripts/test.sh: a sound server with a null output sink "ci_out"
# (system audio is its monitor) and a fake microphone "ci_mic" fed through the null sink
# "ci_micfeed", either a private PulseAudio daemon or a private PipeWire session with
# pipewire-pulse, and an Xvfb display. Everything listens on local sockets only.

# The test devices, in PulseAudio's script syntax; the PipeWire session makes the same.
ci_sound_config=(
  "load-module module-native-protocol-unix auth-anonymous=1"
  "load-module module-null-sink sink_name=ci_out rate=48000 channels=2"
  "load-module module-null-sink sink_name=ci_micfeed rate=48000 channels=1"
  "load-module module-remap-source source_name=ci_mic master=ci_micfeed.monitor channels=1"
  "set-default-sink ci_out"
  "set-default-source ci_mic"
)

start_sound_server() {
  local dir=$1
  mkdir -p -m 700 "$dir/run"
  export XDG_RUNTIME_DIR="$dir/run"
  printf '%s\n' "${ci_sound_config[@]}" >"$dir/ci.pa"
  pulseaudio -n -F "$dir/ci.pa" --daemonize=yes --exit-idle-time=-1 --disallow-exit \
    --log-target=file:"$dir/pa.log"
  for _ in $(seq 300); do
    [[ -f $XDG_RUNTIME_DIR/pulse/pid ]] && pactl info >/dev/null 2>&1 && break
    sleep 0.1
  done
  PA_PID=$(cat "$XDG_RUNTIME_DIR/pulse/pid")
  export PULSE_SERVER="unix:$XDG_RUNTIME_DIR/pulse/native"
  export LUMARELLE_TEST_PULSE=1
  export LUMARELLE_TEST_SOUND_SERVER=pulseaudio
  echo "sound server: pid $PA_PID"
}

stop_sound_server() {
  if [[ -n ${PA_PID:-} ]]; then
    kill "$PA_PID" 2>/dev/null || true
    # The daemon is not our child: wait until it is gone.
    for _ in $(seq 100); do
      kill -0 "$PA_PID" 2>/dev/null || break
      sleep 0.1
    done
  fi
  PA_PID=
}

# A private PipeWire session (pipewire, wireplumber, pipewire-pulse and a session bus of its
# own, see scripts/pipewire-session.sh) with the same devices and defaults; the capture
# tests' own private servers are then PipeWire sessions too (LUMARELLE_TEST_SOUND_SERVER).
# The session script holds it while its input is open: this shell keeps the only writer, so
# the session ends with stop_pipewire_session, or with this shell however it ends.
start_pipewire_session() {
  local dir=$1 ready=
  mkdir -p -m 700 "$dir"
  mkfifo "$dir/hold"
  scripts/pipewire-session.sh "$dir/session" "${ci_sound_config[@]}" <"$dir/hold" >"$dir/out" &
  PW_SESSION_PID=$!
  exec {PW_HOLD}>"$dir/hold"
  # The script gives up on each step after 30 s; it says "ready" once the devices exist.
  for _ in $(seq 1200); do
    grep -qx ready "$dir/out" && ready=1 && break
    kill -0 "$PW_SESSION_PID" 2>/dev/null || break
    sleep 0.1
  done
  if [[ -z $ready ]]; then
    echo "PipeWire session did not start; logs in $dir/session" >&2
    tail -n 20 "$dir"/session/*.log >&2
    stop_pipewire_session
    return 1
  fi
  export XDG_RUNTIME_DIR="$dir/session/run"
  export PULSE_SERVER="unix:$XDG_RUNTIME_DIR/pulse/native"
  export LUMARELLE_TEST_PULSE=1
  export LUMARELLE_TEST_SOUND_SERVER=pipewire
  echo "PipeWire session: $(pactl info | sed -n 's/^Server Name: //p'), pids $(echo $(cat "$dir/session/pids"))"
}

stop_pipewire_session() {
  if [[ -n ${PW_HOLD:-} ]]; then
    exec {PW_HOLD}>&-
    PW_HOLD=
  fi
  if [[ -n ${PW_SESSION_PID:-} ]]; then
    # The closed input ends the session; SIGTERM only if a process that inherited the input
    # still holds it open.
    for _ in $(seq 50); do
      kill -0 "$PW_SESSION_PID" 2>/dev/null || break
      sleep 0.1
    done
    kill "$PW_SESSION_PID" 2>/dev/null || true
    wait "$PW_SESSION_PID" 2>/dev/null || true
  fi
  PW_SESSION_PID=
}

# Xvfb picks a free display itself (-displayfd takes it under its lock file and writes its
# number once it accepts connections), so test runs started at the same time never race for
# one. -noreset: by default an X server resets whenever its last client disconnects, and the
# reset drops every connection still in its opening handshake; a program starting just as a
# short-lived client (xdotool, say) ends would then fail to open the display.
start_xvfb() {
  local out n=
  out=$(mktemp)
  Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp -noreset 3>"$out" >/dev/null 2>&1 &
  XVFB_PID=$!
  for _ in $(seq 600); do
    n=$(head -n 1 "$out")
    [[ -n $n ]] && break
    kill -0 "$XVFB_PID" 2>/dev/null || break
    sleep 0.1
  done
  rm -f "$out"
  if [[ -z $n ]]; then
    echo "Xvfb did not start" >&2
    stop_xvfb
    return 1
  fi
  export DISPLAY=":$n"
  export LUMARELLE_TEST_DISPLAY=1
  echo "Xvfb: display :$n, pid $XVFB_PID"
}

stop_xvfb() {
  [[ -n ${XVFB_PID:-} ]] && kill "$XVFB_PID" 2>/dev/null || true
  XVFB_PID=
}
