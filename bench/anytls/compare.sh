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

# Runs in this shell (not a subshell), so that the exit trap knows every pid.
start() {  # name, command...: runs it, waits for "PORT n"; sets port and pid
  name=$1; shift
  "$@" >"$dir/$name.log" 2>&1 &
  pid=$!
  pids="$pids $pid"
  for i in $(seq 100); do
    port=$(sed -n 's/^PORT \([0-9]*\)$/\1/p' "$dir/$name.log" | head -1)
    [ -n "$port" ] && return
    sleep 0.1
  done
  echo "$name did not start" >&2; exit 1
}
ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }  # user + system clock ticks
hz=$(getconf CLK_TCK)
run() {  # out, stand-in pid, bench arguments...: one row, with the stand-in's CPU per GiB
  out=$1 node=$2; shift 2
  t0=$(ticks "$node")
  "$bench" "$@" | grep "^$1 " >"$dir/$out.out"
  t1=$(ticks "$node")
  awk -v t=$((t1 - t0)) -v hz="$hz" -v b="$bytes" '{ printf "%s node_cpu_s_per_gib=%.3f\n", $0, t / hz / (b / 1073741824) }' \
    "$dir/$out.out" | tee "$dir/$out.row"
  mv "$dir/$out.row" "$dir/$out.out"
}
start source node bench/anytls/source-server.mjs; source=$port
start anytls node tests/peers/anytls-server.mjs --port 0 --cert "$dir/cert.pem" --key "$dir/key.pem" \
  --password "$pass" --quiet-data; anytls=$port anytls_pid=$pid
start trojan node bench/anytls/trojan-server.mjs --cert "$dir/cert.pem" --key "$dir/key.pem" --password "$pass"
trojan=$port trojan_pid=$pid

# Downloads first (no idle streams, so that the stand-ins' CPU is the
# download's), then the idle heap with a 1-byte download.
run anytls "$anytls_pid" anytls "$anytls" "$dir/cert.pem" "$pass" "$source" "$bytes" 0
run trojan "$trojan_pid" trojan "$trojan" "$dir/cert.pem" "$pass" "$source" "$bytes" 0
# The session's cost without the hand-off to the caller's thread.
run on-pool "$anytls_pid" anytls-on-pool "$anytls" "$dir/cert.pem" "$pass" "$source" "$bytes" 0
for m in anytls trojan; do
  port=$anytls; [ $m = trojan ] && port=$trojan
  "$bench" $m "$port" "$dir/cert.pem" "$pass" "$source" 1 "$idle" | sed -n "s/^$m .* \(idle=.*\)/$m \1/p" |
    tee "$dir/$m-idle.out"
done

if command -v trojan >/dev/null; then
  gfw=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  sed -e "s/{{PORT}}/$gfw/" -e "s/{{FALLBACK_PORT}}/$source/" -e "s/{{PASSWORD}}/$pass/" -e "s/{{LOG_LEVEL}}/2/" \
    -e "s#{{CERT}}#$dir/cert.pem#" -e "s#{{KEY}}#$dir/key.pem#" tests/peers/trojan/server.json >"$dir/gfw.json"
  trojan -c "$dir/gfw.json" >"$dir/gfw.log" 2>&1 &
  pids="$pids $!"
  sleep 1
  "$bench" trojan "$gfw" "$dir/cert.pem" "$pass" "$source" "$bytes" 0 | grep "^trojan " | sed "s/^trojan/trojan-gfw/" | tee "$dir/gfw.out"
fi

field() { sed -n "s/.* $2=\([^ ]*\).*/\1/p" "$dir/$1.out"; }
awk -v ac="$(field anytls cpu_s_per_gib)" -v tc="$(field trojan cpu_s_per_gib)" \
    -v at="$(field anytls mib_per_s)" -v tt="$(field trojan mib_per_s)" \
    -v am="$(field anytls-idle heap_per_idle)" -v tm="$(field trojan-idle heap_per_idle)" \
    -v as="$(field anytls switches)" -v ts="$(field trojan switches)" -v pc="$(field on-pool cpu_s_per_gib)" \
    -v an="$(field anytls node_cpu_s_per_gib)" -v tn="$(field trojan node_cpu_s_per_gib)" 'BEGIN {
  printf "cpu per GiB   anytls/trojan = %.2f (goal <= 1.25)\n", ac / tc
  printf "throughput    anytls/trojan = %.2f (goal >= 0.8)\n", at / tt
  printf "idle heap     anytls/trojan = %.2f (goal <= 0.25)\n", am / tm
  printf "ctx switches  anytls/trojan = %.2f\n", as / ts
  printf "cpu per GiB   anytls read on the pool thread / trojan = %.2f\n", pc / tc
  printf "stand-in cpu  anytls/trojan = %.2f\n", an / tn }'
