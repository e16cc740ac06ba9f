#!/usr/bin/env bash
# Sets up the machine, builds, and runs every test through CTest.
#   scripts/test.sh              normal build (build/)
#   scripts/test.sh --sanitize   ASan + UBSan build (build-asan/)
#   scripts/test.sh --all        both, one after the other
# Extra arguments after -- go to ctest (for example -- -L unit).
set -euo pipefail
cd "$(dirname "$0")/.."

modes=(normal)
ctest_args=()
while [ $# -gt 0 ]; do
  case "$1" in
    --sanitize) modes=(sanitize) ;;
    --all) modes=(normal sanitize) ;;
    --) shift; ctest_args=("$@"); break ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
  shift
done

bash scripts/setup.sh
jobs=$(nproc)
# Files of one target compile together: a fraction of the compiler time of
# separate files (set QUORB_UNITY=OFF for file-by-file builds).
unity="-DCMAKE_UNITY_BUILD=${QUORB_UNITY:-ON}"

for mode in "${modes[@]}"; do
  if [ "$mode" = sanitize ]; then
    dir=build-asan
    cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUORB_SANITIZE=ON $unity >/dev/null
    export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
    export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  else
    dir=build
    cmake -S . -B "$dir" -G Ninja $unity >/dev/null
  fi
  cmake --build "$dir" -j "$jobs"
  echo "== tests ($mode)"
  # Interop cases start real peers; one retry absorbs a peer slow to start on a
  # loaded machine (a case failing twice still fails the run).
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" --repeat until-pass:2 "${ctest_args[@]}"
done
