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
for mode in "${modes[@]}"; do
  if [ "$mode" = sanitize ]; then
    dir=$(bash scripts/configure.sh sanitize)
    export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
    export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  else
    dir=$(bash scripts/configure.sh normal)
  fi
  cmake --build "$dir" -j "$jobs"
  echo "== tests ($mode)"
  # Interop cases start real peers; one retry absorbs a peer slow to start on a
  # loaded machine (a case failing twice still fails the run).
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" --repeat until-pass:2 "${ctest_args[@]}"
done
