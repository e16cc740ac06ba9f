#!/bin/sh
# A 1 GiB download through one AnyTLS stream (the AnyTLS stand-in) beside one
# Trojan-over-TLS connection to a Trojan stand-in on the same Node TLS setup,
# and to trojan-gfw as a reference; then heap per idle stream (AnyTLS: all on
# one pooled session) and per idle Trojan-over-TLS connection.
#   bench/anytls/compare.sh [build dir] [bytes] [idle]
set -e
cd "$(dirname "$0")/../.."
build=${1:-build-bench}
bytes=${2:-1073741824}
idle=${3:-1000}
[ -f "$build/CMakeCache.txt" ] || cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j3 --target anytls_transfer_bench >/dev/null
bench=$build/bench/anytls/anytls_transfer_bench
dir=$(mktemp -d)
pids=""
trap 'for p in $pids; do kill $p 2>/dev/null; done; rm -rf "$dir"' EXIT
ulimit -n 8192 2>/dev/null || true
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=localhost \
  -addext subjectAltName=DNS:localhost -keyout "$dir/key.pem" -out "$dir/cert.pem" 2>/dev/null
pass=bench-password

start() {  # name, command...: runs it, waits for "PORT n", prints n
  name=$1; shift
  "$@" >"$dir/$name.log" 2>&1 &
  pids="$pids $!"
  for i in $(seq 100); do
    port=$(sed -n 's/^PORT \([0-9]*\)$/\1/p' "$dir/$name.log" | head -1)
    [ -n "$port" ] && { echo "$port"; return; }
    sleep 0.1
  done
  echo "$name did not start" >&2; exit 1
}
source=$(start source node bench/anytls/source-server.mjs)
anytls=$(start anytls node tests/peers/anytls-server.mjs --port 0 --cert "$dir/cert.pem" --key "$dir/key.pem" \
  --password "$pass" --quiet-data)
trojan=$(start trojan node bench/anytls/trojan-server.mjs --cert "$dir/cert.pem" --key "$dir/key.pem" --password "$pass")

"$bench" anytls "$anytls" "$dir/cert.pem" "$pass" "$source" "$bytes" "$idle" | grep "^anytls " | tee "$dir/anytls.out"
"$bench" trojan "$trojan" "$dir/cert.pem" "$pass" "$source" "$bytes" "$idle" | grep "^trojan " | tee "$dir/trojan.out"

if command -v trojan >/dev/null; then
  gfw=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  sed -e "s/{{PORT}}/$gfw/" -e "s/{{FALLBACK_PORT}}/$source/" -e "s/{{PASSWORD}}/$pass/" -e "s/{{LOG_LEVEL}}/2/" \
    -e "s#{{CERT}}#$dir/cert.pem#" -e "s#{{KEY}}#$dir/key.pem#" tests/peers/trojan/server.json >"$dir/gfw.json"
  trojan -c "$dir/gfw.json" >"$dir/gfw.log" 2>&1 &
  pids="$pids $!"
  sleep 1
  "$bench" trojan "$gfw" "$dir/cert.pem" "$pass" "$source" "$bytes" "$idle" | grep "^trojan " | sed "s/^trojan/trojan-gfw/" | tee "$dir/gfw.out"
fi

field() { sed -n "s/.* $2=\([^ ]*\).*/\1/p" "$dir/$1.out"; }
awk -v ac="$(field anytls cpu_s_per_gib)" -v tc="$(field trojan cpu_s_per_gib)" \
    -v at="$(field anytls mib_per_s)" -v tt="$(field trojan mib_per_s)" \
    -v am="$(field anytls heap_per_idle)" -v tm="$(field trojan heap_per_idle)" \
    -v as="$(field anytls switches)" -v ts="$(field trojan switches)" 'BEGIN {
  printf "cpu per GiB   anytls/trojan = %.2f (goal <= 1.25)\n", ac / tc
  printf "throughput    anytls/trojan = %.2f (goal >= 0.8)\n", at / tt
  printf "idle heap     anytls/trojan = %.2f (goal <= 0.25)\n", am / tm
  printf "ctx switches  anytls/trojan = %.2f\n", as / ts }'
