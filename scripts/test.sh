#!/usr/bin/env bash
# Installs what is missing, builds notifier and runs every test through ctest: once in a plain
# build and once in an address+undefined sanitizer build. Then runs every fuzz target briefly.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/install-deps.sh

jobs=$(nproc)
run_suite() {
  local dir=$1
  shift
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Debug "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  (cd "$dir" && ctest --output-on-failure -j "$jobs")
}

run_suite build
# Each fuzz target for 10 s: one that stops building, or crashes on its seeds or soon after, fails
# the run. scripts/fuzz.sh with no argument fuzzes for longer.
./scripts/fuzz.sh 10

ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_suite build-sanitize -DNOTIFIER_SANITIZE=ON
