#!/bin/sh
# Seal+open throughput of the stream with 16 KiB writes beside the AEAD alone
# and beside `openssl speed -evp` with 16 KiB blocks, in MB/s of plaintext,
# best of a few runs each (the machine may be shared).
#   seal    openssl speed: sealing only
#   record  one 16 KiB record sealed and opened (stream_bench AeadRecord)
#   chunks  the records of one 16 KiB write under the 0x3FFF chunk rule,
#           sealed and opened (AeadChunks)
#   stream  ShadowsocksStream writes over an in-memory pipe, opened by a
#           second stream (Stream)
# The stream seals and opens every byte, so its ratio is taken against half
# of openssl's sealing figure (stream/(seal/2)), against record and against
# chunks; chunks/(seal/2) is the ceiling left by the chunk rule.
set -e
cd "$(dirname "$0")/../.."
build=${1:-build-bench}
runs=${2:-5}
[ -f "$build/CMakeCache.txt" ] || cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target shadowsocks_stream_bench >/dev/null
bench=$build/bench/shadowsocks/shadowsocks_stream_bench
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
# Rounds of everything in turn, so that each figure meets the same load.
for i in $(seq "$runs"); do
  "$bench" --benchmark_min_time=0.5 --benchmark_format=json >"$dir/bench$i.json" 2>/dev/null
  for c in aes-128-gcm aes-256-gcm chacha20-poly1305; do
    openssl speed -evp "$c" -bytes 16384 -seconds 1 2>/dev/null | tail -1 | awk '{ sub("k", "", $2); print $2 / 1000 }' >>"$dir/$c"
  done
done

best() {
  jq -s -r --arg n "$1" '[.[].benchmarks[] | select(.run_name == $n) | .bytes_per_second] | max / 1e6' "$dir"/bench*.json
}
openssl_best() { sort -n "$dir/$1" | tail -1; }

printf '%-18s %8s %8s %8s %8s   %13s %13s %13s %13s\n' cipher seal record chunks stream \
  'stream/(s/2)' stream/record stream/chunks 'chunks/(s/2)'
for row in "aes_128_gcm aes-128-gcm" "aes_256_gcm aes-256-gcm" "chacha20_poly1305 chacha20-poly1305"; do
  set -- $row
  seal=$(openssl_best "$2")
  record=$(best "BM_AeadRecord/$1")
  chunks=$(best "BM_AeadChunks/$1")
  stream=$(best "BM_Stream/$1")
  echo "$1 $seal $record $chunks $stream" | awk '{
    printf "%-18s %8.0f %8.0f %8.0f %8.0f   %12.0f%% %12.0f%% %12.0f%% %12.0f%%\n", $1, $2, $3, $4, $5,
      100 * $5 / ($2 / 2), 100 * $5 / $3, 100 * $5 / $4, 100 * $4 / ($2 / 2) }'
done
