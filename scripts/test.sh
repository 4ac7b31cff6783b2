#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the full suite (with the sound
# server, Xvfb and the test HTTP servers it starts), then the unit tests under
# AddressSanitizer + UndefinedBehaviorSanitizer and the engine tests under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=$(nproc)

scripts/install-deps.sh

build() {  # build <dir> [cmake args...]
  local dir=$1
  shift
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}

build build
build build-asan -DLUMARELLE_SANITIZE=asan -DLUMARELLE_BUILD_SHELL=OFF -DCMAKE_BUILD_TYPE=Debug
build build-tsan -DLUMARELLE_SANITIZE=tsan -DLUMARELLE_BUILD_SHELL=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo

source scripts/services.sh
svc=$(mktemp -d /tmp/lumarelle-test.XXXXXX)
cleanup() {
  stop_sound_server
  stop_xvfb
  rm -rf "$svc"
}
trap cleanup EXIT
start_sound_server "$svc/pulse"
start_xvfb

status=0
echo "== full suite"
ctest --test-dir build --output-on-failure -j "$jobs" || status=1
echo "== unit tests under AddressSanitizer + UndefinedBehaviorSanitizer"
ASAN_OPTIONS=detect_leaks=1 ctest --test-dir build-asan --output-on-failure -j "$jobs" -L unit || status=1
echo "== engine tests under ThreadSanitizer"
if ctest --test-dir build-tsan -N -L tsan | grep -q 'Total Tests: [1-9]'; then
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
    ctest --test-dir build-tsan --output-on-failure -j "$jobs" -L tsan || status=1
fi
exit $status
