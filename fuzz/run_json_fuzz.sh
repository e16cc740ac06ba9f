#!/usr/bin/env bash
# Builds the JSON reader fuzz target with clang, libFuzzer, ASan and UBSan and
# runs it on a scratch copy of the committed corpus (new inputs land in
# build-fuzz-json/work; copy the interesting small ones to fuzz/json/corpus).
#   fuzz/run_json_fuzz.sh [SECONDS] [libFuzzer flags...]
# clang 14 cannot compile libstdc++ 12's std::expected for non-trivial types
# (conditionally trivial members), so clang 16 is preferred. Both report an
# older concepts level that hides <expected>; the define below lifts that.
set -euo pipefail
cd "$(dirname "$0")/.."
cxx=clang++-16
command -v "$cxx" >/dev/null || cxx=clang++-14
seconds=${1:-120}
shift || true
out=build-fuzz-json
mkdir -p "$out/work"
"$cxx" -std=c++2b -O1 -g -fno-omit-frame-pointer \
  -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -Wno-builtin-macro-redefined -U__cpp_concepts -D__cpp_concepts=202002L \
  -Isrc src/json/*.cpp fuzz/json/reader_fuzz.cpp -lfmt -o "$out/json_reader_fuzzer"
exec "$out/json_reader_fuzzer" -max_total_time="$seconds" -max_len=4096 "$@" "$out/work" fuzz/json/corpus
