#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ and runs each one for a bounded time, then prints each
# target's executions per second and total executions.
#
#   scripts/fuzz.sh [seconds-per-target]     (default 60)
#
# Needs a clang that can compile the project's C++23 (clang 19: packages clang-19 and
# libclang-rt-19-dev, which it installs when missing); CXX picks another one. The
# committed seeds in fuzz/corpus/<target>/ are replayed first and never written; new inputs go to
# build-fuzz/corpus/<target>/. A crash, a leak, a failed property or an input running longer than
# 10 s stops that target, leaves the input in build-fuzz/artifacts/ and fails the script.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
if ! [[ $seconds =~ ^[1-9][0-9]*$ ]]; then
  echo "usage: $0 [seconds-per-target]" >&2
  exit 2
fi

if [[ -z ${CXX:-} ]]; then
  ./scripts/install-deps.sh fuzz
else
  ./scripts/install-deps.sh build
fi

build=build-fuzz
CXX=${CXX:-clang++-19} cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DNOTIFIER_FUZZ=ON -DNOTIFIER_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j 2 >/dev/null

# Readable stacks in crash reports, where a symbolizer is at hand.
if [[ -z ${ASAN_SYMBOLIZER_PATH:-} ]]; then
  for symbolizer in llvm-symbolizer-19 llvm-symbolizer; do
    if command -v "$symbolizer" >/dev/null; then
      export ASAN_SYMBOLIZER_PATH=$(command -v "$symbolizer")
      break
    fi
  done
fi

mkdir -p "$build/artifacts"
failed=()
report=()
for source in fuzz/fuzz_*.cpp; do
  target=$(basename "$source" .cpp)
  work="$build/corpus/$target"
  log="$build/$target.log"
  mkdir -p "$work"
  options=(-max_total_time="$seconds" -timeout=10 -print_final_stats=1
           -artifact_prefix="$build/artifacts/$target-")
  if [[ -f fuzz/$target.dict ]]; then options+=(-dict="fuzz/$target.dict"); fi

  echo "fuzzing $target for $seconds s" >&2
  if ! "$build/fuzz/$target" "${options[@]}" "$work" "fuzz/corpus/$target" >"$log" 2>&1; then
    failed+=("$target")
    echo "--- $target failed; the end of $log:" >&2
    tail -n 40 "$log" >&2
  fi
  execs=$(awk '/^stat::number_of_executed_units:/ {print $2}' "$log")
  rate=$(awk '/^stat::average_exec_per_sec:/ {print $2}' "$log")
  report+=("$(printf '%-24s %10s exec/s %14s execs' "$target" "${rate:--}" "${execs:--}")")
done

printf '%s\n' "${report[@]}"
if ((${#failed[@]} > 0)); then
  echo "fuzz: failed: ${failed[*]} (inputs in $build/artifacts/)" >&2
  exit 1
fi
