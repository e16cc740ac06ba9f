#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs one for a while.
#   scripts/fuzz.sh                 build all *_fuzzer targets (build-fuzz/)
#   scripts/fuzz.sh NAME [SECONDS]  build and run NAME_fuzzer on fuzz/*/corpus of NAME
set -euo pipefail
cd "$(dirname "$0")/.."
cc=clang-16; cxx=clang++-16
command -v $cxx >/dev/null || { cc=clang-14; cxx=clang++-14; }
cmake -S . -B build-fuzz -G Ninja -DCMAKE_C_COMPILER=$cc -DCMAKE_CXX_COMPILER=$cxx \
  -DQUORB_FUZZ=ON -DQUORB_TESTS=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
if [ $# -eq 0 ]; then
  targets=$(ninja -C build-fuzz -t targets all | grep -o '^[a-z0-9_]*_fuzzer' | sort -u)
  ninja -C build-fuzz $targets
  exit 0
fi
name=$1; seconds=${2:-60}
ninja -C build-fuzz "${name}_fuzzer"
corpus=""
for list in $(grep -rlE "quorb_fuzz\(${name}( |\))" fuzz --include=CMakeLists.txt || true); do
  [ -d "$(dirname "$list")/corpus" ] && corpus="$(dirname "$list")/corpus"
done
work=$(mktemp -d)
exec "./build-fuzz/$(find build-fuzz -name "${name}_fuzzer" -type f -printf '%P\n' | head -1)" \
  -max_total_time="$seconds" "$work" ${corpus:+"$corpus"}
