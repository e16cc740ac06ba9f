#!/usr/bin/env bash
# Configures a test build the way scripts/test.sh does.
#   scripts/configure.sh normal [dir]     RelWithDebInfo (default dir build/)
#   scripts/configure.sh sanitize [dir]   ASan + UBSan Debug (default dir build-asan/)
#   scripts/configure.sh tsan [dir]       ThreadSanitizer -O1 (default dir build-tsan/);
#                                         run its tests with TSAN_OPTIONS=suppressions=tests/tsan.supp
# Extra arguments after the directory go to cmake.
set -euo pipefail
cd "$(dirname "$0")/.."
mode=${1:-normal}
case "$mode" in
  normal) dir=${2:-build} ;;
  sanitize) dir=${2:-build-asan} ;;
  tsan) dir=${2:-build-tsan} ;;
  *) echo "unknown mode $mode" >&2; exit 2 ;;
esac
shift $(( $# < 2 ? $# : 2 ))

# Files of one target compile together: a fraction of the compiler time of
# separate files (set QUORB_UNITY=OFF for file-by-file builds). Line tables only
# (-g1): backtraces and sanitizer reports keep file:line, at far less compile
# time and disk than full debug info.
args=(-G Ninja "-DCMAKE_UNITY_BUILD=${QUORB_UNITY:-ON}")
if [ "$mode" = sanitize ]; then
  args+=(-DCMAKE_BUILD_TYPE=Debug -DQUORB_SANITIZE=ON
         "-DCMAKE_CXX_FLAGS_DEBUG=-g1" "-DCMAKE_C_FLAGS_DEBUG=-g1")
elif [ "$mode" = tsan ]; then
  args+=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORB_TSAN=ON
         "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g1")
else
  args+=("-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG"
         "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG")
fi
cmake -S . -B "$dir" "${args[@]}" "$@" >/dev/null
echo "$dir"
