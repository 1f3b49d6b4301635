#!/usr/bin/env bash
# The benchmark of notifier's main job against local stand-ins (nginx and memcached), with this
# machine's floor measured in the same run. See bench/README.md.
#
#   bench/run.sh                  # everything: the rows below, and the rows with sends at once
#   bench/run.sh [N ...]          # only the delivery rows (default 1000 10000 100000) and the others
#   bench/run.sh --concurrency-only
#   bench/run.sh --preparation-only [--preparation 100000,1000000]
#   bench/run.sh --peer-rows      # only the rows beside the Go peer
#   bench/run.sh --peer-rows --rows 2000:50:0:256,20000:100:0:128
#                                 # only these of them (N:D:T:C), in this order
#   bench/run.sh --c1-paired [REV]  # only C = 1 against a Release build of REV (default HEAD)
#   bench/run.sh --first-second   # only where C = 256 spends its first second
#   bench/run.sh --journal-rows [--rounds R] [--journal-parent DIR]
#                                 # only what a journal costs (bench/journal_rows.py)
#
# The last three go together in one invocation; `--recipients N --rounds R` tries them out small.
set -euo pipefail
cd "$(dirname "$0")/.."

# The Go peer's source (/work/shared/peers/go/main.go unless PEER_GO_SOURCE names another).
peer_go_source=${PEER_GO_SOURCE:-/work/shared/peers/go/main.go}

# --c1-paired takes the revision to pair with as its next word unless that is an option.
args=()
paired_revision=
with_go=false
journal_rows=false
while (($# > 0)); do
  case $1 in
    --journal-rows) journal_rows=true ;;
    --c1-paired=*)
      paired_revision=${1#--c1-paired=}
      args+=(--c1-paired)
      ;;
    --c1-paired)
      paired_revision=HEAD
      if (($# > 1)) && [[ $2 != -* ]]; then
        paired_revision=$2
        shift
      fi
      args+=(--c1-paired)
      ;;
    --peer-rows | --first-second)
      with_go=true
      args+=("$1")
      ;;
    *) args+=("$1") ;;
  esac
  shift
done

# What the benchmark needs beyond the build and the demo's stand-ins (memcached, openssl): nginx as
# the stand-in servers, wrk for the floor of a post, GNU time for the whole process's figures; Go
# for the peer beside which some rows run.
packages=(nginx-light wrk time ca-certificates)
if $with_go; then packages+=(golang-go); fi
./scripts/install-deps.sh demo "${packages[@]}"

dir=build-bench
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release -DNOTIFIER_BUILD_TESTS=OFF >/dev/null
cmake --build "$dir" -j 2 --target notifier notifier-encipher >/dev/null
flags=(-std=c++23 -O2 -Wall -Wextra -Werror)
g++ "${flags[@]}" bench/bare.cpp -o "$dir/bench-bare" \
  $(pkg-config --cflags --libs libcurl openssl)
g++ "${flags[@]}" bench/floor_get.cpp -o "$dir/bench-floor-get"
g++ "${flags[@]}" bench/delay_proxy.cpp -o "$dir/bench-delay-proxy"
extra=(--delay-proxy "$dir/bench-delay-proxy")
if $with_go; then
  # The peer is one file of the standard library only: no module, nothing fetched.
  GO111MODULE=off GOCACHE="$PWD/$dir/go-cache" GOPATH="$PWD/$dir/go-path" \
    go build -o "$dir/peer-go" "$peer_go_source"
  extra+=(--go-peer "$dir/peer-go")
fi

if $journal_rows; then
  exec python3 bench/journal_rows.py --notifier "$dir/notifier" --encipher "$dir/notifier-encipher" \
    --floor-get "$dir/bench-floor-get" "${args[@]}"
fi
if ((${#args[@]} == 0)); then args=(--concurrency-rows); fi

# Earlier revisions run alternately with this one: Release builds from temporary work trees in
# $dir, all removed again when the benchmark ends, however it ends.
worktrees=()
remove_worktrees() {
  for tree in "${worktrees[@]}"; do
    if [[ -e $tree/src ]] && ! git worktree remove --force "$tree/src"; then
      echo "$0: could not remove the work tree $tree/src (git worktree remove)" >&2
    fi
    rm -rf "$tree"
  done
}
trap remove_worktrees EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
# Builds notifier at revision $1 (a name of the work tree's directory in $2); prints the binary.
build_revision() {
  local tree
  tree=$(mktemp -d "$PWD/$dir/$2.XXXXXX")
  worktrees+=("$tree")
  echo "building $1 ..." >&2
  git worktree add --quiet --detach "$tree/src" "$1"
  cmake -S "$tree/src" -B "$tree/build" -DCMAKE_BUILD_TYPE=Release -DNOTIFIER_BUILD_TESTS=OFF \
    >/dev/null
  cmake --build "$tree/build" -j 2 --target notifier >/dev/null
}

# The program as it was just before sends at once, run alternately with this one to show that one
# after the other costs no more than it did.
old_revision=736901c
with_old=false
for arg in "${args[@]}"; do
  case $arg in --concurrency-rows | --concurrency-only) with_old=true ;; esac
done
if $with_old; then
  build_revision "$old_revision" before-concurrency
  args+=(--old-notifier "${worktrees[-1]}/build/notifier" --old-name "$old_revision")
fi
# The revision that C = 1 is paired with: HEAD unless named, so that by default the build of the
# work tree as it stands is set against its last commit.
if [[ -n $paired_revision ]]; then
  paired_name=$(git rev-parse --short "$paired_revision^{commit}")
  build_revision "$paired_name" paired
  args+=(--paired-notifier "${worktrees[-1]}/build/notifier" --paired-name "$paired_name")
fi

status=0
python3 bench/bench.py --notifier "$dir/notifier" --encipher "$dir/notifier-encipher" \
  --bare "$dir/bench-bare" --floor-get "$dir/bench-floor-get" "${extra[@]}" "${args[@]}" \
  || status=$?
exit "$status"
