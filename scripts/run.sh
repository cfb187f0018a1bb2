#!/usr/bin/env bash
# Installs what is missing, builds the program (in build/, which the test
# command does not use) and starts it. Arguments go to the program.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
cmake -S . -B build -G Ninja -DZORVAN_TESTS=OFF >/dev/null
cmake --build build -j "$(nproc)" --target zorvan-proxy
exec build/app/zorvan-proxy "$@"
