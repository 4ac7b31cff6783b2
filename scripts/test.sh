#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the full suite (with the sound
# server, Xvfb and the test HTTP servers it starts), the capture tests again on a PipeWire
# session in place of the PulseAudio daemon, then the unit tests under
# AddressSanitizer + UndefinedBehaviorSanitizer and the engine tests under ThreadSanitizer.
# The sanitizer trees build only the test executables of the label they run (targets
# tests_unit and tests_tsan). After the suite it prints the figures the tests wrote
# (build/figures/*.txt: the reliability run's summary, the URL conformance counts), also when
# everything passed.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
# Most tests wait on servers, child processes and back-off timers rather than compute, so
# ctest runs a few more of them than there are cores.
test_jobs=$((jobs < 4 ? jobs + 2 : jobs))

scripts/install-deps.sh

TIMEFORMAT='   %0R s wall, %0U s user + %0S s system CPU'
build() {  # build <dir> <target> [cmake args...]
  local dir=$1 target=$2
  shift 2
  echo "== build $dir ($target)"
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  time cmake --build "$dir" -j "$jobs" --target "$target"
}

build build all
build build-asan tests_unit -DLUMARELLE_SANITIZE=asan -DLUMARELLE_BUILD_SHELL=OFF -DCMAKE_BUILD_TYPE=Debug
build build-tsan tests_tsan -DLUMARELLE_SANITIZE=tsan -DLUMARELLE_BUILD_SHELL=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo

source scripts/services.sh
svc=$(mktemp -d /tmp/lumarelle-test.XXXXXX)
cleanup() {
  stop_sound_server
  stop_pipewire_session
  stop_xvfb
  rm -rf "$svc"
}
trap cleanup EXIT
start_sound_server "$svc/pulse"
start_xvfb

rm -rf build/figures
status=0
echo "== full suite"
# A private session bus for the suite: the web engine's helpers (accessibility bus and the
# like) start on it and end with it, instead of on an autolaunched bus that outlives the run.
time dbus-run-session -- ctest --test-dir build --output-on-failure -j "$test_jobs" || status=1
echo "== capture tests on PipeWire"
# Most Linux desktops run PipeWire with pipewire-pulse: the same devices on that server.
stop_sound_server
if start_pipewire_session "$svc/pipewire"; then
  time ctest --test-dir build --output-on-failure -j "$test_jobs" -L pulse || status=1
  stop_pipewire_session
else
  status=1
fi
echo "== unit tests under AddressSanitizer + UndefinedBehaviorSanitizer"
time ASAN_OPTIONS=detect_leaks=1 ctest --test-dir build-asan --output-on-failure -j "$test_jobs" -L unit ||
  status=1
echo "== engine tests under ThreadSanitizer"
time TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  ctest --test-dir build-tsan --output-on-failure -j "$test_jobs" -L tsan || status=1

echo "== figures"
for f in build/figures/*.txt; do
  [[ -f $f ]] && cat "$f"
done
exit $status
