#!/usr/bin/env bash
# Installs what is missing, builds notifier and runs every test through ctest: once in an
# optimised build (RelWithDebInfo: -O3 with debug information and assertions on) and once in an
# address+undefined sanitizer build (Debug). Between the two, runs every fuzz target briefly.
# First of all, checks that the sources are formatted and that their includes keep to the layers.
# A heading marks the start of each of the six phases.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/install-deps.sh test

jobs=$(nproc)
phase=0
heading() {
  phase=$((phase + 1))
  printf '\n==> [%d/6] %s\n' "$phase" "$*"
}
build_tree() {
  local dir=$1 type=$2
  shift 2
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE="$type" "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}
test_tree() {
  (cd "$1" && ctest --output-on-failure -j "$jobs")
}

# Format first: a contributor learns of it before waiting for the builds.
heading "format (.clang-format) and layering of the sources"
git ls-files -- '*.cpp' '*.h' | xargs clang-format --dry-run -Werror
python3 scripts/check_layering.py

heading "build (optimised, RelWithDebInfo) in build/"
build_tree build RelWithDebInfo
heading "tests (optimised build): ctest in build/"
test_tree build
# Each fuzz target for 10 s: one that stops building, or crashes on its seeds or soon after, fails
# the run. scripts/fuzz.sh with no argument fuzzes for longer.
heading "fuzzing: each target of fuzz/ for 10 s, built in build-fuzz/"
./scripts/fuzz.sh 10

# The sanitizers' settings hold for the build too, which runs the unit tests to list them.
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
heading "sanitizer build (address+undefined, Debug) in build-sanitize/"
build_tree build-sanitize Debug -DNOTIFIER_SANITIZE=ON
heading "sanitizer tests: ctest in build-sanitize/"
test_tree build-sanitize
