#!/usr/bin/env bash
# Runs notifier's whole job once on this machine against local stand-ins for its three outside
# parties (a real memcached, an operator API server answering 200, and a WeChat API server over
# TLS with a throwaway certificate authority), then shows what WeChat received.
set -euo pipefail
cd "$(dirname "$0")/.."

# Only the build and the stand-ins: the tests' own packages are scripts/test.sh's to install.
./scripts/install-deps.sh demo
cmake -S . -B build-demo -DCMAKE_BUILD_TYPE=Release -DNOTIFIER_BUILD_TESTS=OFF >/dev/null
cmake --build build-demo -j "$(nproc)" >/dev/null
exec python3 scripts/demo.py --notifier build-demo/notifier --encipher build-demo/notifier-encipher
