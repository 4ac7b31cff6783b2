#!/usr/bin/env bash
# A private PipeWire session for the capture tests: pipewire, wireplumber and pipewire-pulse
# under the runtime directory <dir>/run, with their own configuration, state and data
# directories under <dir>, so nothing of the machine's or of a user's session is used or
# changed. The remaining arguments are sound server configuration lines in PulseAudio's
# script syntax (load-module, set-default-sink, set-default-source); each becomes a pactl
# command through pipewire-pulse, except:
#   - module-native-protocol-unix: pipewire-pulse always serves its socket <dir>/run/pulse/native;
#   - module-sine-source (pipewire-pulse has no such module): a node of PipeWire's test signal
#     source of that name, whose sine is always 440 Hz (other frequencies are refused).
#
# Once the devices exist and are the defaults, it prints "ready" and writes the server
# processes' ids to <dir>/pids (pipewire-pulse first). It then stays until its standard input
# ends or it receives SIGTERM, and ends every process it started, so the session ends with
# whoever holds its input. Exits 1 (after ending what it started) if the session did not come
# up; the logs are in <dir>/*.log.
#
# Lines on its standard input end and start the servers again, as a crash and a restart would
# (the capture tests' restarts): "stop-pulse" ends pipewire-pulse alone and "stop-all" all three
# servers (SIGKILL), each answered "stopped"; "start" starts whatever is not running, loads the
# configured devices that are not there (devices made through pipewire-pulse end with it) and
# sets the defaults again, then answers "ready" (and rewrites <dir>/pids), or "failed".
set -uo pipefail
dir=$1
shift
mkdir -p -m 700 "$dir/run" "$dir/config" "$dir/state" "$dir/data"
export XDG_RUNTIME_DIR="$dir/run" XDG_CONFIG_HOME="$dir/config" XDG_STATE_HOME="$dir/state"
export XDG_DATA_HOME="$dir/data" PIPEWIRE_RUNTIME_DIR="$dir/run" PULSE_RUNTIME_PATH="$dir/run/pulse"
export PULSE_SERVER="unix:$dir/run/pulse/native"
# The packaged configuration only, not the machine's (/etc) nor a user's.
export PIPEWIRE_CONFIG_DIR=/usr/share/pipewire WIREPLUMBER_CONFIG_DIR=/usr/share/wireplumber
export WIREPLUMBER_DATA_DIR=/usr/share/wireplumber
unset PIPEWIRE_REMOTE PULSE_COOKIE DISPLAY WAYLAND_DISPLAY

pids=()          # every process started, for the final clean-up
pw= wp= pulse=   # the servers' process ids while they run
finish() {
  local status=$1
  # A second signal must not cut the cleanup short.
  trap '' TERM INT HUP
  ((${#pids[@]})) && kill -KILL "${pids[@]}" 2>/dev/null
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null; done
  exit "$status"
}
trap 'finish 0' TERM INT HUP

started=  # the process id of the last start
start() {  # start <log> <command...>
  local log=$1
  shift
  "$@" </dev/null >>"$dir/$log" 2>&1 &
  started=$!
  pids+=("$started")
}

wait_for() {  # wait_for <command...>: up to 30 s, for a loaded machine
  for _ in $(seq 300); do
    "$@" >/dev/null 2>&1 && return 0
    for p in $pw $wp $pulse; do kill -0 "$p" 2>/dev/null || return 1; done
    sleep 0.1
  done
  return 1
}

end_server() {  # end_server <pid>: as a crash would
  [[ -n $1 ]] || return 0
  kill -KILL "$1" 2>/dev/null
  wait "$1" 2>/dev/null
  return 0
}

# A session bus of the session's own: wireplumber needs one, and the test machine has none.
start dbus.log dbus-daemon --session --nofork --nopidfile --address="unix:path=$dir/run/bus"
export DBUS_SESSION_BUS_ADDRESS="unix:path=$dir/run/bus"
for _ in $(seq 300); do
  test -S "$dir/run/bus" && break
  sleep 0.1
done
test -S "$dir/run/bus" || finish 1

# The property value of `key=value` in a module's arguments, or the default.
arg() {  # arg <key> <default> <args...>
  local key=$1 default=$2
  shift 2
  for a in "$@"; do
    [[ $a == "$key="* ]] && { echo "${a#*=}"; return; }
  done
  echo "$default"
}

exists() {  # exists <sinks|sources> <name>
  pactl list short "$1" | cut -f2 | grep -qx "$2"
}

# Starts the servers that are not running and makes the configured devices that are not there
# (the configuration lines are the script's arguments); false when the session did not come up.
start_session() {
  if [[ -z $pw ]]; then
    rm -f "$dir/run/pipewire-0"
    start pipewire.log pipewire
    pw=$started
    wait_for test -S "$dir/run/pipewire-0" || return 1
  fi
  if [[ -z $wp ]]; then
    start wireplumber.log wireplumber
    wp=$started
  fi
  if [[ -z $pulse ]]; then
    start pipewire-pulse.log pipewire-pulse
    pulse=$started
  fi
  wait_for pactl info || return 1

  local sinks=() sources=() line words name rate kind
  for line in "${config[@]}"; do
    read -r -a words <<<"$line"
    case ${words[0]}:${words[1]:-} in
      load-module:module-native-protocol-unix) ;;
      load-module:module-sine-source)
        name=$(arg source_name sine_input "${words[@]:2}")
        rate=$(arg rate 48000 "${words[@]:2}")
        if [[ $(arg frequency 440 "${words[@]:2}") != 440 ]]; then
          echo "the test signal source plays 440 Hz only: $line" >&2
          return 1
        fi
        if ! exists sources "$name"; then
          pw-cli create-node adapter "{ factory.name=audiotestsrc
            library.name=audiotestsrc/libspa-audiotestsrc node.name=$name
            node.description=$name media.class=Audio/Source audio.rate=$rate audio.channels=1
            audio.position=[MONO] object.linger=true node.pause-on-idle=false }" \
            >>"$dir/pw-cli.log" 2>&1 || return 1
        fi
        sources+=("$name") ;;
      load-module:*)
        name=$(arg sink_name '' "${words[@]:2}")
        [[ -z $name ]] && name=$(arg source_name '' "${words[@]:2}")
        if [[ -z $name ]] || ! { exists sinks "$name" || exists sources "$name"; }; then
          pactl "${words[@]}" >>"$dir/pactl.log" 2>&1 || return 1
        fi
        name=$(arg sink_name '' "${words[@]:2}")
        [[ -n $name ]] && sinks+=("$name") && sources+=("$name.monitor")
        name=$(arg source_name '' "${words[@]:2}")
        [[ -n $name ]] && sources+=("$name") ;;
      set-default-sink:* | set-default-source:*)
        # The default takes once the device is there.
        kind=${words[0]#set-default-}
        wait_for exists "${kind}s" "${words[1]}" || return 1
        pactl "${words[@]}" >>"$dir/pactl.log" 2>&1 || return 1
        wait_for sh -c "pactl get-default-$kind | grep -qx '${words[1]}'" || return 1 ;;
      *)
        echo "unknown configuration line: $line" >&2
        return 1 ;;
    esac
  done
  for s in "${sinks[@]}"; do
    wait_for exists sinks "$s" || return 1
  done
  for s in "${sources[@]}"; do
    wait_for exists sources "$s" || return 1
  done

  # wireplumber settles the sinks a second after their last change: it adds the placeholder
  # sink "auto_null" ("Dummy Output") while there is no other, and removes it once there is.
  # Wait for that (up to 5 s; another version may not add one), so every test sees the session
  # as a desktop shows it after its start, whatever the timing.
  has_placeholder() { pactl list short sinks | cut -f2 | grep -qx auto_null; }
  for _ in $(seq 50); do
    if ((${#sinks[@]})); then has_placeholder || break; else has_placeholder && break; fi
    sleep 0.1
  done

  # pipewire-pulse first: the process a client talks to.
  printf '%s\n' "$pulse" "$pw" "$wp" >"$dir/pids"
  return 0
}

config=("$@")
start_session || finish 1
echo ready
while read -r command; do
  case $command in
    stop-pulse)
      end_server "$pulse"
      pulse=
      echo stopped ;;
    stop-all)
      end_server "$pulse"
      end_server "$wp"
      end_server "$pw"
      pulse= wp= pw=
      echo stopped ;;
    start)
      if start_session; then echo ready; else echo failed; fi ;;
    *)
      echo "unknown command: $command" >&2 ;;
  esac
done
finish 0
