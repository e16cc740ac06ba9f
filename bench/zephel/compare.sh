#!/bin/sh
# 32 streams downloading through one pooled Zephel session beside 32
# connectors with one stream (and TCP connection) each, against the Zephel
# stand-in over TLS; then heap per idle multiplexed stream and per idle
# one-stream session.
#   bench/zephel/compare.sh [build dir] [mib per stream] [idle]
set -e
cd "$(dirname "$0")/../.."
build=${1:-build-bench}
mib=${2:-256}
idle=${3:-1000}
[ -f "$build/CMakeCache.txt" ] || cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j2 --target zephel_transfer_bench >/dev/null
bench=$build/bench/zephel/zephel_transfer_bench
dir=$(mktemp -d)
pid=""
trap '[ -n "$pid" ] && kill $pid 2>/dev/null; rm -rf "$dir"' EXIT
ulimit -n 8192 2>/dev/null || true
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=localhost \
  -addext subjectAltName=DNS:localhost -keyout "$dir/key.pem" -out "$dir/cert.pem" 2>/dev/null
psk=62656e63682d7a657068656c2d6b6579
node tests/peers/zephel-server.mjs --port 0 --psk "$psk" --cert "$dir/cert.pem" --key "$dir/key.pem" --quiet-data \
  >"$dir/node.log" 2>&1 &
pid=$!
for i in $(seq 100); do
  port=$(sed -n 's/^PORT \([0-9]*\)$/\1/p' "$dir/node.log" | head -1)
  [ -n "$port" ] && break
  sleep 0.1
done
[ -n "$port" ] || { echo "stand-in did not start" >&2; exit 1; }
uptime
"$bench" mux "$port" "$dir/cert.pem" "$psk" 32 "$mib" "$idle"
"$bench" single "$port" "$dir/cert.pem" "$psk" 32 "$mib" "$((idle / 10))"
