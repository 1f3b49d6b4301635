#!/usr/bin/env bash
# The benchmark of notifier's main job against local stand-ins (nginx and memcached), with this
# machine's floor measured in the same run. See bench/README.md.
#
#   bench/run.sh [N ...]      # default: 1000 10000 100000
#   bench/run.sh --preparation-only [--preparation 100000,1000000]
set -euo pipefail
cd "$(dirname "$0")/.."

# What the benchmark needs beyond the build and the demo's stand-ins (memcached, openssl): nginx as
# the stand-in servers, wrk for the floor of a post, GNU time for the whole process's figures.
./scripts/install-deps.sh demo nginx-light wrk time

dir=build-bench
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release -DNOTIFIER_BUILD_TESTS=OFF >/dev/null
cmake --build "$dir" -j 2 --target notifier notifier-encipher >/dev/null
flags=(-std=c++23 -O2 -Wall -Wextra -Werror)
g++ "${flags[@]}" bench/bare.cpp -o "$dir/bench-bare" \
  $(pkg-config --cflags --libs libcurl openssl)
g++ "${flags[@]}" bench/floor_get.cpp -o "$dir/bench-floor-get"

exec python3 bench/bench.py --notifier "$dir/notifier" --encipher "$dir/notifier-encipher" \
  --bare "$dir/bench-bare" --floor-get "$dir/bench-floor-get" "$@"
