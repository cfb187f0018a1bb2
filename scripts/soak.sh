#!/usr/bin/env bash
# Installs what is missing, builds the program and the load client (Release, in build-bench)
# and runs the soak benchmark: a few minutes of hostile input mixed with normal traffic, then the
# program's threads, descriptors and memory against its idle figures (bench/soak/README.md).
# Arguments go to bench/soak/soak.py, e.g. scripts/soak.sh --minutes 1
# ENGINE=path runs an engine-host build (the engine alone, without the log) with this harness.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh --bench
build=build-bench
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZORVAN_WERROR=ON >/dev/null
cmake --build "$build" --target zorvan-proxy engine-host hload -j "$(( $(nproc) < 8 ? $(nproc) : 8 ))"
if [[ -n "${ENGINE:-}" ]]; then
  subject=(--engine "$ENGINE")
else
  subject=(--program "$build/app/zorvan-proxy")
fi
exec python3 bench/soak/soak.py "${subject[@]}" --hload "$build/bench/engine/hload" --out "$build/soak-results" "$@"
