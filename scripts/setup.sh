#!/usr/bin/env bash
# Installs every Debian package the build and the tests need, and the pinned
# npm packages of the test peers. Safe to run again.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  # build
  build-essential cmake ninja-build ccache pkg-config git
  libboost1.81-dev libssl-dev libnghttp2-dev nlohmann-json3-dev libre2-dev
  libspdlog-dev libfmt-dev libgtest-dev libgmock-dev googletest libbenchmark-dev
  ca-certificates
  clang-16 libclang-rt-16-dev
  # test peers and tools
  v2ray shadowsocks-libev simple-obfs trojan openssl nghttp2-server b3sum
  curl nodejs iproute2 procps psmisc python3 strace
  iperf3 netcat-openbsd iputils-ping dnsmasq-base bind9-dnsutils
  tinyproxy dante-server
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y --no-install-recommends "${missing[@]}"
fi
# Peers are started by the tests themselves; keep packaged services from holding ports.
for s in v2ray shadowsocks-libev trojan tinyproxy danted; do
  systemctl disable --now "$s" >/dev/null 2>&1 || true
done

command -v npm >/dev/null || { apt-get install -y --no-install-recommends npm; }
if [ -f tests/peers/package.json ]; then
  (cd tests/peers && { [ -d node_modules ] && npm ls >/dev/null 2>&1; } || npm ci --no-audit --no-fund)
fi
