# Test services, sourced by scripts/test.sh: a private PulseAudio daemon with a null output
# sink "ci_out" (system audio is its monitor) and a fake microphone "ci_mic" fed through the
# null sink "ci_micfeed", and an Xvfb display. Everything listens on local sockets only.

start_sound_server() {
  local dir=$1
  mkdir -p -m 700 "$dir/run"
  export XDG_RUNTIME_DIR="$dir/run"
  cat >"$dir/ci.pa" <<'PA'
load-module module-native-protocol-unix auth-anonymous=1
load-module module-null-sink sink_name=ci_out rate=48000 channels=2
load-module module-null-sink sink_name=ci_micfeed rate=48000 channels=1
load-module module-remap-source source_name=ci_mic master=ci_micfeed.monitor channels=1
set-default-sink ci_out
set-default-source ci_mic
PA
  pulseaudio -n -F "$dir/ci.pa" --daemonize=yes --exit-idle-time=-1 --disallow-exit \
    --log-target=file:"$dir/pa.log"
  for _ in $(seq 300); do
    [[ -f $XDG_RUNTIME_DIR/pulse/pid ]] && pactl info >/dev/null 2>&1 && break
    sleep 0.1
  done
  PA_PID=$(cat "$XDG_RUNTIME_DIR/pulse/pid")
  export PULSE_SERVER="unix:$XDG_RUNTIME_DIR/pulse/native"
  export LUMARELLE_TEST_PULSE=1
  echo "sound server: pid $PA_PID"
}

stop_sound_server() {
  [[ -n ${PA_PID:-} ]] && kill "$PA_PID" 2>/dev/null || true
  PA_PID=
}

# Xvfb picks a free display itself (-displayfd takes it under its lock file and writes its
# number once it accepts connections), so test runs started at the same time never race for
# one.
start_xvfb() {
  local out n=
  out=$(mktemp)
  Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp 3>"$out" >/dev/null 2>&1 &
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
