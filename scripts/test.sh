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
  # Unit and fuzz cases run once: a flaky one fails the run. Interop and e2e
  # cases start real peers; their failures get one retry (a case failing
  # twice still fails the run), and a case that passed only on its retry is
  # named at the end, so a flaky row is seen rather than hidden.
  rc=0
  still=""
  failed_log="$dir/Testing/Temporary/LastTestsFailed.log"
  rm -f "$failed_log"
  unit_failed=""
  if ! ctest --test-dir "$dir" --output-on-failure -j "$jobs" -LE '^(interop|e2e)$' "${ctest_args[@]}"; then
    rc=1
    unit_failed=$(cut -d: -f2- "$failed_log" 2>/dev/null | sort)
  fi
  rm -f "$failed_log"
  if ! ctest --test-dir "$dir" --output-on-failure -j "$jobs" -L '^(interop|e2e)$' "${ctest_args[@]}"; then
    first=$(cut -d: -f2- "$failed_log" 2>/dev/null | sort)
    echo "== retrying once: $(echo "$first" | wc -l) interop/e2e case(s)"
    if ctest --test-dir "$dir" --output-on-failure -j "$jobs" --rerun-failed; then
      still=""
    else
      still=$(cut -d: -f2- "$failed_log" 2>/dev/null | sort)
      rc=1
    fi
    flaky=$(comm -23 <(echo "$first") <(echo "$still") | sed '/^$/d')
    if [ -n "$flaky" ]; then
      echo "== passed only on retry ($mode):"
      echo "$flaky" | sed 's/^/  /'
    fi
  fi
  # The failures are named again last, where a log's tail shows them.
  if [ -n "$unit_failed" ]; then
    # Run them once more so their output sits at the end too; the run still fails.
    echo "== unit/fuzz case(s) that failed, run again for their output ($mode):"
    ctest --test-dir "$dir" --output-on-failure -R "^($(echo "$unit_failed" | sed 's/[][().*+?^$|\\]/\\&/g' | paste -sd'|'))\$" || true
    echo "== failed unit/fuzz case(s) ($mode):"
    echo "$unit_failed" | sed 's/^/  /'
  fi
  if [ -n "$still" ]; then
    echo "== failed interop/e2e case(s) ($mode):"
    echo "$still" | sed 's/^/  /'
  fi
  [ "$rc" -eq 0 ] || exit "$rc"
done
