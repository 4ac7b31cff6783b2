#!/usr/bin/env bash
# Installs what is missing to build, run and test Lumarelle desktop on Debian 12:
# Debian packages first, then the npm packages of the test servers. Safe to run again.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  # build
  cmake ninja-build g++ pkg-config clang-format
  libgtest-dev libgmock-dev libbenchmark-dev
  libasio-dev libcurl4-openssl-dev nlohmann-json3-dev libbrotli-dev brotli libicu-dev
  libpulse-dev libspeexdsp-dev libgtk-3-dev libwebkit2gtk-4.1-dev
  # test services and tools
  pulseaudio pulseaudio-utils sox espeak-ng xvfb xdotool imagemagick dbus-x11 curl
  # the capture tests' second sound server (pipewire-pulse installs beside pulseaudio)
  pipewire wireplumber pipewire-pulse pipewire-bin
  nodejs npm
  # the Debian package and the checks of the installed program
  dpkg-dev file binutils desktop-file-utils appstream x11-utils dbus-daemon procps lintian man-db bsdextrautils
)

missing=()
for p in "${packages[@]}"; do
  # npm may come with the nodejs package of another distribution: count a working command.
  if [[ $p == npm ]] && command -v npm >/dev/null 2>&1; then continue; fi
  if [[ $p == nodejs ]] && command -v node >/dev/null 2>&1; then continue; fi
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  sudo_cmd=()
  [[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends \
    "${missing[@]}"
fi

# npm packages of the test servers, pinned by their lockfile.
for dir in tests/servers; do
  if [[ -f $dir/package-lock.json ]]; then
    if [[ ! -d $dir/node_modules ]] || [[ $dir/package-lock.json -nt $dir/node_modules/.package-lock.json ]]; then
      (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error)
    fi
  fi
done
