#!/usr/bin/env bash
# libquorb's local proxy beside v2ray's client over v2ray nodes, per stream
# transport: CPU and system calls per GiB, connection wall time, idle memory.
#   bench/proxy/stream_side_by_side.sh [DOWNLOAD_MIB] [ROUNDS] [STRACE_MIB] [CONNECTIONS] [IDLE] [ROW_FILTER]
# Needs the Debian packages of scripts/setup.sh (v2ray, trojan, curl, strace).
set -euo pipefail
cd "$(dirname "$0")/../.."
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
ninja -C build-bench stream_side_by_side quorb_proxy_runner >/dev/null
exec ./build-bench/bench/proxy/stream_side_by_side "$@"
