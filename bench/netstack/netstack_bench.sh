#!/usr/bin/env bash
# Builds a release tree and prints the stack's figures side by side with the
# kernel's own loopback TCP. Needs root (network namespaces and a TUN).
set -euo pipefail
cd "$(dirname "$0")/../.."
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build-bench -j3 --target netstack_bench
exec build-bench/bench/netstack/netstack_bench "$@"
