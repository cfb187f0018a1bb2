#!/usr/bin/env bash
# Installs what is missing, builds, and starts the proxy on port 8080.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
cmake -S . -B build -G Ninja >/dev/null
cmake --build build -j "$(nproc)"
if [[ -x build/app/zorvan-proxy ]]; then
  exec build/app/zorvan-proxy "$@"
fi
# Until the desktop program exists, the engine runs on its own.
exec build/bench/engine/engine-host 8080 -1
