#!/usr/bin/env bash
# Builds the library and runs the example app. Arguments go to the example.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh >/dev/null
cmake -S . -B build -G Ninja >/dev/null
cmake --build build -j "$(nproc)" --target quorb_demo
exec ./build/examples/quorb_demo "$@"
