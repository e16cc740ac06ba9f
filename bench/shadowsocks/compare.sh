#!/bin/sh
# Prints the stream's seal+open figure beside libcrypto's AES-GCM speed for
# 16 KiB blocks. The stream seals and opens every byte, so its ceiling is
# half the openssl figure.
set -e
build=${1:-build}
"$build/bench/shadowsocks/shadowsocks_stream_bench" --benchmark_min_time=2
openssl speed -evp aes-128-gcm -bytes 16384 -seconds 2 2>/dev/null | tail -1
openssl speed -evp aes-256-gcm -bytes 16384 -seconds 2 2>/dev/null | tail -1
