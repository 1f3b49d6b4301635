#!/usr/bin/env bash
# The benchmark of notifier's main job against local stand-ins (nginx and memcached), with this
# machine's floor measured in the same run. See bench/README.md.
#
#   bench/run.sh                  # everything: the rows below, and the rows with sends at once
#   bench/run.sh [N ...]          # only the delivery rows (default 1000 10000 100000) and the others
#   bench/run.sh --concurrency-only
#   bench/run.sh --preparation-only [--preparation 100000,1000000]
set -euo pipefail
cd "$(dirname "$0")/.."

# What the benchmark needs beyond the build and the demo's stand-ins (memcached, openssl): nginx as
# the stand-in servers, wrk for the floor of a post, GNU time for the whole process's figures.
./scripts/install-deps.sh demo nginx-light wrk time ca-certificates

dir=build-bench
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release -DNOTIFIER_BUILD_TESTS=OFF >/dev/null
cmake --build "$dir" -j 2 --target notifier notifier-encipher >/dev/null
flags=(-std=c++23 -O2 -Wall -Wextra -Werror)
g++ "${flags[@]}" bench/bare.cpp -o "$dir/bench-bare" \
  $(pkg-config --cflags --libs libcurl openssl)
g++ "${flags[@]}" bench/floor_get.cpp -o "$dir/bench-floor-get"

args=("$@")
if (($# == 0)); then args=(--concurrency-rows); fi

# The program as it was just before sends at once, run alternately with this one to show that one
# after the other costs no more than it did: a Release build from a temporary work tree of that
# revision, both removed again when the benchmark ends, however it ends.
old_revision=736901c
with_old=false
for arg in "${args[@]}"; do
  case $arg in --concurrency-rows | --concurrency-only) with_old=true ;; esac
done
if $with_old; then
  old=$(mktemp -d "$PWD/$dir/before-concurrency.XXXXXX")
  remove_old() {
    if [[ -e $old/src ]] && ! git worktree remove --force "$old/src"; then
      echo "$0: could not remove the work tree $old/src (git worktree remove)" >&2
    fi
    rm -rf "$old"
  }
  trap remove_old EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
  echo "building $old_revision, the program before sends at once ..." >&2
  git worktree add --quiet --detach "$old/src" "$old_revision"
  cmake -S "$old/src" -B "$old/build" -DCMAKE_BUILD_TYPE=Release -DNOTIFIER_BUILD_TESTS=OFF \
    >/dev/null
  cmake --build "$old/build" -j 2 --target notifier >/dev/null
  args+=(--old-notifier "$old/build/notifier" --old-name "$old_revision")
fi

status=0
python3 bench/bench.py --notifier "$dir/notifier" --encipher "$dir/notifier-encipher" \
  --bare "$dir/bench-bare" --floor-get "$dir/bench-floor-get" "${args[@]}" || status=$?
exit "$status"
