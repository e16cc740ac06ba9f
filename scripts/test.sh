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
  # Each group runs once; its failures get one retry (a case failing twice
  # fails the run). A case that passed only on its retry is named at the
  # end with the cases that failed, so a flaky case is seen rather than
  # hidden, and a log's tail shows what failed.
  rc=0
  flaky_all="" failed_all=""
  failed_log="$dir/Testing/Temporary/LastTestsFailed.log"
  for group in unit interop; do
    if [ "$group" = unit ]; then select=(-LE '^(interop|e2e)$'); else select=(-L '^(interop|e2e)$'); fi
    rm -f "$failed_log"
    ctest --test-dir "$dir" --output-on-failure -j "$jobs" "${select[@]}" "${ctest_args[@]}" && continue
    first=$(cut -d: -f2- "$failed_log" 2>/dev/null | sort)
    if [ -z "$first" ]; then
      rc=1 failed_all+="($group: ctest failed and named no case)"$'\n'
      continue
    fi
    echo "== retrying once: $(echo "$first" | wc -l) $group case(s)"
    still=""
    if ! ctest --test-dir "$dir" --output-on-failure -j "$jobs" --rerun-failed; then
      still=$(cut -d: -f2- "$failed_log" 2>/dev/null | sort)
      [ -n "$still" ] || still="(ctest failed; see above)"
      rc=1
    fi
    flaky_all+=$(comm -23 <(echo "$first") <(echo "$still") | sed '/^$/d')$'\n'
    failed_all+="$still"$'\n'
  done
  if [ -n "$(echo "$flaky_all" | sed '/^$/d')" ]; then
    echo "== passed only on retry ($mode):"
    echo "$flaky_all" | sed '/^$/d; s/^/  /'
  fi
  if [ -n "$(echo "$failed_all" | sed '/^$/d')" ]; then
    echo "== failed twice ($mode):"
    echo "$failed_all" | sed '/^$/d; s/^/  /'
  fi
  [ "$rc" -eq 0 ] || exit "$rc"
done
