#!/usr/bin/env bash
# Builds libquorb and runs the demo: a local SOCKS5/HTTP proxy on 127.0.0.1.
# Arguments go to the demo: [config.json] [listen host:port]. Ctrl-C stops it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh >/dev/null
cmake -S . -B build -G Ninja >/dev/null
cmake --build build -j "$(nproc)" --target quorb_demo
exec ./build/examples/quorb_demo "$@"
