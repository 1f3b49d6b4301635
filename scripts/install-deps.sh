#!/usr/bin/env bash
# Installs the Debian packages of one set, and any others named after it, where they are missing.
#
#   scripts/install-deps.sh [SET] [package ...]
#   scripts/install-deps.sh --list [SET]          (prints the set's packages, one a line)
#
#   build  compiling notifier and notifier-encipher without the tests
#   demo   build, and what scripts/demo.sh runs beside the two commands
#   fuzz   build, and the compiler of the libFuzzer targets (scripts/fuzz.sh)
#   test   everything scripts/test.sh needs: demo, fuzz, the tests and the package checks (default)
#
# Does nothing and prints nothing when every package is already installed, so it is safe to run
# each time.
set -euo pipefail

usage="usage: $0 [--list] [build|demo|fuzz|test] [package ...]"

build=(build-essential cmake pkg-config libcurl4-openssl-dev libssl-dev nlohmann-json3-dev liburing-dev)
# The demo's stand-ins: a real memcached, a TLS server whose throwaway authority the openssl
# command makes, and python3 to run them.
demo=("${build[@]}" python3 memcached openssl)
# libFuzzer: clang 14 and 16 lack the C++20 concepts that std::expected needs.
fuzz=("${build[@]}" clang-19 libclang-rt-19-dev)
test=(
  "${demo[@]}" clang-19 libclang-rt-19-dev
  googletest libgtest-dev
  # The format check of the sources.
  clang-format
  # The system's certificate authorities, which a real run trusts for WeChat (the demo and the
  # tests trust their own).
  ca-certificates
  # The Debian package and its checks: dpkg-shlibdeps finds its dependencies, groff checks the
  # manual pages, lintian the whole package, systemd-analyze the example units.
  dpkg-dev binutils groff-base lintian systemd
  # File-fault tests run the binary as an unprivileged user with setpriv; one test watches the
  # files a run opens with strace.
  util-linux strace
)

list=false
if [[ ${1:-} == --list ]]; then
  list=true
  shift
fi
set_name="test"
if (($# > 0)); then
  set_name=$1
  shift
fi
case $set_name in
  build) packages=("${build[@]}") ;;
  demo) packages=("${demo[@]}") ;;
  fuzz) packages=("${fuzz[@]}") ;;
  test) packages=("${test[@]}") ;;
  -h | --help)
    echo "$usage"
    exit 0
    ;;
  *)
    echo "$0: no package set '$set_name'" >&2
    echo "$usage" >&2
    exit 2
    ;;
esac
packages+=("$@")
if $list; then
  printf '%s\n' "${packages[@]}"
  exit 0
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]} == 0)); then
  exit 0
fi

echo "installing: ${missing[*]}" >&2
sudo_cmd=()
if [[ $(id -u) -ne 0 ]]; then sudo_cmd=(sudo); fi
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -q
"${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
