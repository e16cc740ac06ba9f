#!/bin/sh
# The local proxy's CPU per GiB of inner TLS 1.3: VLESS over TLS to v2ray
# beside VLESS Vision over REALITY to the stand-in (see vision_bench.cpp).
#   bench/vision/run.sh [build dir] [MiB] [rounds]
# Needs nginx (nginx-light, installed here when missing), v2ray, node, curl.
set -e
cd "$(dirname "$0")/../.."
build=${1:-build-bench}
mib=${2:-1024}
rounds=${3:-2}
command -v nginx >/dev/null || DEBIAN_FRONTEND=noninteractive apt-get install -y -q nginx-light >/dev/null
[ -f "$build/CMakeCache.txt" ] || cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j3 --target vision_bench >/dev/null
exec "$build/bench/vision/vision_bench" "$mib" "$rounds"
