#!/usr/bin/env bash
# Local SOCKS5 proxies side by side over one ss-server node on loopback:
# libquorb's local proxy, shadowsocks-libev's ss-local and a v2ray client.
#   bench/proxy/side_by_side.sh [DOWNLOAD_MIB] [REQUESTS] [IDLE_CONNECTIONS] [ROUNDS]
# Needs the Debian packages of scripts/setup.sh (shadowsocks-libev, v2ray, curl).
set -euo pipefail
cd "$(dirname "$0")/../.."
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
ninja -C build-bench proxy_side_by_side quorb_proxy_runner >/dev/null
exec ./build-bench/bench/proxy/proxy_side_by_side "$@"
