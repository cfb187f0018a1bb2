#!/usr/bin/env bash
# Installs what is missing, builds the engine host (Release, in build-bench), and runs the engine
# benchmark: nginx origin, the engine and tinyproxy side by side on 127.0.0.1, with wrk and curl.
# Prints the result table with every target's PASS or FAIL; exit code 0 when all pass, 1 when some
# target fails, 2 when the benchmark itself could not run.
# Arguments go to bench/engine/bench.py, e.g. scripts/bench.sh --dur 3 --reps 1 --only big1,throttle
# ENGINE=path runs another engine-host build (an older one, to compare) with this harness.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh --bench
build=build-bench
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZORVAN_WERROR=ON >/dev/null
cmake --build "$build" --target engine-host hload -j "$(( $(nproc) < 8 ? $(nproc) : 8 ))"

# bench.py stops everything it started itself (also on failure and Ctrl-C); this trap covers the
# case that this script is signalled while bench.py still runs.
bench_pid=""
stop_bench() {
  trap - INT TERM HUP
  if [[ -n "$bench_pid" ]] && kill -0 "$bench_pid" 2>/dev/null; then
    kill -TERM "$bench_pid" 2>/dev/null || true
    wait "$bench_pid" 2>/dev/null || true
  fi
  exit 130
}
trap stop_bench INT TERM HUP

python3 bench/engine/bench.py --engine "${ENGINE:-$build/bench/engine/engine-host}" --hload "$build/bench/engine/hload" --out "$build/bench-results" "$@" &
bench_pid=$!
status=0
wait "$bench_pid" || status=$?
bench_pid=""
exit "$status"
