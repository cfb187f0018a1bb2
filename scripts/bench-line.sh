#!/usr/bin/env bash
# Installs what is missing, builds the engine host (Release, in build-bench), and runs the line
# benchmark: page loads in headless Chromium over a real slow line (two network namespaces joined
# by vde_switch and wirefilter), through the proxy on loopback, and under Chromium's own throttling.
# Needs root (network namespaces, tap devices). Arguments go to bench/line/line.py, e.g.
# scripts/bench-line.sh --reps 1 --only small48 --settings 32000/150
set -euo pipefail
cd "$(dirname "$0")/.."

if [[ $(id -u) -ne 0 ]]; then
  echo "bench-line: needs root (network namespaces and tap devices)" >&2
  exit 2
fi
scripts/setup.sh --line
build=build-bench
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZORVAN_WERROR=ON >/dev/null
cmake --build "$build" --target engine-host -j "$(( $(nproc) < 8 ? $(nproc) : 8 ))"
exec python3 bench/line/line.py --engine "$build/bench/engine/engine-host" --out "$build/bench-results" "$@"
