#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test.
# ZORVAN_SANITIZE=address|thread selects a sanitizer build in its own folder.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh --test
sanitize="${ZORVAN_SANITIZE:-}"
# Folders of their own (build-test, build-address, build-thread): the run command builds in build/.
build="build-${sanitize:-test}"
jobs=$(nproc)

cmake -S . -B "$build" -G Ninja -DZORVAN_SANITIZE="$sanitize" -DZORVAN_WERROR=ON >/dev/null
cmake --build "$build" -j "$jobs"

# The tests read the program's English texts; those that want another language set it.
export LANG=C.UTF-8
unset LC_ALL LC_MESSAGES LANGUAGE
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}"
runner=()
if [[ "$sanitize" == "thread" ]]; then
  # ThreadSanitizer cannot map its shadow memory under full address-space randomisation.
  runner=(setarch "$(uname -m)" -R)
fi
ctest_cmd=(ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 300)

# The tests run in a network namespace of their own with only loopback up: port 8080 is
# free there, and name look-ups of test names never leave the machine. The namespace also
# has a mount namespace of its own, where a copy of /etc/hosts with the test names of
# tests/test-hosts (localhost as ::1 and 127.0.0.1 among them) is mounted over /etc/hosts,
# so the tests control what the real resolver answers.
hosts="$PWD/$build/test-hosts"
{ cat /etc/hosts 2>/dev/null || true; echo; grep -v '^#' tests/test-hosts; } >"$hosts"
chmod 644 "$hosts"
isolate=()
if [[ $(id -u) -eq 0 ]]; then
  isolate=(unshare --net --mount)
else
  isolate=(unshare --user --map-root-user --net --mount)
fi
if "${isolate[@]}" ip link set lo up 2>/dev/null; then
  exec "${runner[@]}" "${isolate[@]}" sh -c '
    ip link set lo up || exit 1
    if mount --bind "$0" /etc/hosts; then
      export ZORVAN_TEST_HOSTS="$0"
    else
      echo "test: /etc/hosts could not be replaced; tests of the test names are skipped" >&2
    fi
    exec "$@"' "$hosts" "${ctest_cmd[@]}"
fi
echo "test: no private network namespace here; running on the host network" >&2
exec "${runner[@]}" "${ctest_cmd[@]}"
