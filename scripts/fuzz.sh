#!/usr/bin/env bash
# Installs what is missing (clang with libFuzzer), builds the fuzz targets with clang in
# build-fuzz (AddressSanitizer, UBSan, coverage) and runs each for a bounded time from its seed
# corpus in tests/fuzz/corpus/. A crash, a failed check, a leak or a hang is a finding: the input
# is saved in build-fuzz/findings/ and the script fails.
# FUZZ_SECONDS (default 60) is the run time of each target.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh --fuzz
build=build-fuzz
seconds="${FUZZ_SECONDS:-60}"
jobs=$(nproc)
(( jobs > 8 )) && jobs=8

CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZORVAN_FUZZ=ON -DZORVAN_TESTS=OFF \
  -DZORVAN_WERROR=ON >/dev/null
cmake --build "$build" --target proxy_head_fuzz proxy_framing_fuzz -j "$jobs"

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
mkdir -p "$build/findings"
targets=(head framing)
for target in "${targets[@]}"; do
  # New inputs go to a corpus of the build folder; the seeds in the tree stay as they are.
  work="$build/corpus/$target"
  log="$build/fuzz-$target.log"
  mkdir -p "$work"
  status=0
  "$build/tests/fuzz/proxy_${target}_fuzz" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$build/findings/$target-" "$work" "tests/fuzz/corpus/$target" \
    >"$log" 2>&1 || status=$?
  if (( status != 0 )); then
    tail -n 60 "$log" >&2
    echo "fuzz: $target: finding (exit $status); the input is in $build/findings/, the log in $log" >&2
    exit 1
  fi
  echo "fuzz: $target: $(grep -E '^Done [0-9]+ runs' "$log"), no finding"
  grep -E '^stat::(number_of_executed_units|average_exec_per_sec|new_units_added|peak_rss_mb)' "$log"
done
echo "fuzz: ${#targets[@]} passed, 0 failed"
