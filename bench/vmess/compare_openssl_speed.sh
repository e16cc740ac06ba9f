#!/usr/bin/env bash
# VmessAuthStream seal+open throughput beside the AEAD limit of this machine.
# Every byte is sealed once and opened once, so the stream's ceiling is about
# half of the one-way figure that openssl speed prints for 8192-byte blocks.
#   bench/vmess/compare_openssl_speed.sh [BUILD_DIR]
set -euo pipefail
build=${1:-build}
for alg in aes-128-gcm chacha20-poly1305; do
  echo "== openssl speed -evp $alg (8192-byte blocks)"
  openssl speed -evp "$alg" -bytes 8192 -seconds 3 2>/dev/null | tail -1
done
echo "== VmessAuthStream seal+open over an in-memory pipe (security 1 aes-128-gcm, 2 chacha20-poly1305, 3 none)"
"$build/bench/vmess/vmess_stream_bench" --benchmark_min_time=2
