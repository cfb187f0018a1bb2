#!/usr/bin/env bash
# Installs the Debian packages a command needs, only those that are missing.
# Usage: scripts/setup.sh [--test] [--package] [--bench] [--line] [--fuzz]
#   without options: what building and running the program need (the run command);
#   --test adds GoogleTest, the X server and desktop tools the tests drive, the packaging and
#          validation tools, and the Japanese locale the language tests start the program in;
#   --package adds what building the Debian package needs;
#   --bench adds the test tools, the origin server, peer proxy and load tools;
#   --line adds the test tools, the virtual line (vde2), the origin server and Chromium for the line
#          benchmark;
#   --fuzz adds clang with libFuzzer.
set -euo pipefail

packages=(
  cmake ninja-build g++ pkg-config gettext
  libx11-dev libxext-dev libfreetype-dev libfontconfig-dev libpng-dev libsystemd-dev fonts-ipafont-gothic
)
package_tools=(dpkg-dev file)
test_tools=(
  libgtest-dev libgmock-dev
  curl openssl python3 iproute2 xvfb trayer xdotool imagemagick x11-utils dbus-daemon xfce4-panel openbox
  desktop-file-utils appstream man-db lintian locales "${package_tools[@]}"
)
japanese=false
for option in "$@"; do
  case "$option" in
    --test) packages+=("${test_tools[@]}"); japanese=true ;;
    --package) packages+=("${package_tools[@]}" lintian) ;;
    --bench) packages+=("${test_tools[@]}" nginx-light tinyproxy wrk libbenchmark-dev procps libxtst-dev dbus-bin) ;;
    --line) packages+=("${test_tools[@]}" vde2 nginx-light chromium) ;;
    --fuzz) packages+=(clang libclang-rt-14-dev) ;;
    *) echo "setup: unknown option $option" >&2; exit 2 ;;
  esac
done

sudo=()
[[ $(id -u) -eq 0 ]] || sudo=(sudo)
export DEBIAN_FRONTEND=noninteractive

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done
if [[ ${#missing[@]} -gt 0 ]]; then
  echo "setup: installing ${missing[*]}" >&2
  apt=("${sudo[@]}" apt-get -o DPkg::Lock::Timeout=600)
  if ! "${apt[@]}" install -y -qq --no-install-recommends "${missing[@]}" >/dev/null; then
    "${apt[@]}" update -qq
    "${apt[@]}" install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  fi
fi

# The language tests start the program under LANG=ja_JP.UTF-8, which the C library honours only
# when that locale has been generated.
if $japanese && ! locale -a 2>/dev/null | grep -qix 'ja_JP\.utf-\?8'; then
  echo "setup: generating the ja_JP.UTF-8 locale" >&2
  if ! grep -q '^ja_JP.UTF-8 UTF-8' /etc/locale.gen 2>/dev/null; then
    echo 'ja_JP.UTF-8 UTF-8' | "${sudo[@]}" tee -a /etc/locale.gen >/dev/null
  fi
  "${sudo[@]}" locale-gen >/dev/null
fi
