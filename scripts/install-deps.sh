#!/usr/bin/env bash
# Installs the Debian packages that building, testing and running notifier need.
# Does nothing when every package is already installed, so it is safe to run each time.
set -euo pipefail

packages=(
  build-essential cmake pkg-config
  libcurl4-openssl-dev libssl-dev nlohmann-json3-dev
  googletest libgtest-dev
  memcached openssl python3 ca-certificates
  # The Debian package and its checks: dpkg-shlibdeps finds its dependencies, groff checks the
  # manual pages, lintian the whole package, systemd-analyze the example units.
  dpkg-dev binutils groff-base lintian systemd
  # Fuzzing (libFuzzer): clang 14 and 16 lack the C++20 concepts that std::expected needs.
  clang-19 libclang-rt-19-dev
  # File-fault tests run the binary as an unprivileged user with setpriv.
  util-linux
)
packages+=("$@")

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
