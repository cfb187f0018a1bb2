#!/usr/bin/env bash
# Builds the Debian package: installs what is missing (dpkg-dev for the Depends that dpkg-shlibdeps
# computes, file, lintian), builds the program in build-package/ with Debian's build flags
# (hardening included) and without the tests, writes build-package/zorvan-proxy_<version>_<arch>.deb
# with CPack and runs lintian on it (an error fails the script).
# Install it with: sudo apt-get install ./build-package/zorvan-proxy_*.deb
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh --package
build=build-package
# Build type None: the flags are Debian's alone, as its own packages are built.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=None -DZORVAN_TESTS=OFF \
  -DCMAKE_C_FLAGS="$(dpkg-buildflags --get CFLAGS) $(dpkg-buildflags --get CPPFLAGS)" \
  -DCMAKE_CXX_FLAGS="$(dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS)" \
  -DCMAKE_EXE_LINKER_FLAGS="$(dpkg-buildflags --get LDFLAGS)" >/dev/null
cmake --build "$build" -j "$(nproc)"
rm -f "$build"/zorvan-proxy_*.deb
(cd "$build" && cpack >/dev/null)
deb=$(ls "$build"/zorvan-proxy_*.deb)
echo "package: $deb"
lintian --info "$deb"
