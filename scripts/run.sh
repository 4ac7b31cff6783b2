#!/usr/bin/env bash
# Installs what is missing, builds Lumarelle desktop and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build -G Ninja >/dev/null
cmake --build build -j "$(nproc)"
if [[ -x build/src/shell/lumarelle-desktop ]]; then
  exec build/src/shell/lumarelle-desktop "$@"
fi
echo "built; the desktop program is not part of this build yet"
