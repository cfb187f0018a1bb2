#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, only those that are missing.
# Usage: scripts/setup.sh [--bench] [--line] [--fuzz]
#   --bench adds the origin server, peer proxy and load tools; --line the
#   virtual line (vde2), the origin server and Chromium for the line benchmark; --fuzz adds clang with libFuzzer.
set -euo pipefail

packages=(
  cmake ninja-build g++ pkg-config
  libgtest-dev libgmock-dev
  libx11-dev libxext-dev libfreetype-dev libfontconfig-dev libpng-dev libsystemd-dev fonts-ipafont-gothic
  curl openssl python3 iproute2 xvfb trayer xdotool imagemagick x11-utils dbus-daemon xfce4-panel openbox
)
for option in "$@"; do
  case "$option" in
    --bench) packages+=(nginx-light tinyproxy wrk libbenchmark-dev procps libxtst-dev dbus-bin) ;;
    --line) packages+=(vde2 nginx-light chromium) ;;
    --fuzz) packages+=(clang libclang-rt-14-dev) ;;
    *) echo "setup: unknown option $option" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

echo "setup: installing ${missing[*]}" >&2
sudo=()
[[ $(id -u) -eq 0 ]] || sudo=(sudo)
export DEBIAN_FRONTEND=noninteractive
if ! "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null; then
  "${sudo[@]}" apt-get update -qq
  "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
