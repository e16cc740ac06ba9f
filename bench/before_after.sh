#!/usr/bin/env bash
# Runs one benchmark of two builds in turn, one round each time, so that
# both see the same machine load: a baseline tree (another checkout's build,
# say of the commit before a change) and this tree's build.
#   bench/before_after.sh BASE_BUILD_DIR NEW_BUILD_DIR ROUNDS BENCH_PATH [ARGS...]
# BENCH_PATH is relative to a build directory (bench/service/mobile_side_by_side);
# ARGS go to each run and should ask for one round of the benchmark itself.
set -euo pipefail
if [ $# -lt 4 ]; then
  sed -n '2,8p' "$0" >&2
  exit 2
fi
base=$1 new=$2 rounds=$3 bench=$4
shift 4
# The first side alternates from round to round.
for ((i = 1; i <= rounds; i++)); do
  order="base new"
  ((i % 2 == 0)) && order="new base"
  for side in $order; do
    dir=$base
    [ "$side" = new ] && dir=$new
    echo "=== round $i: $side ($dir)"
    "$dir/$bench" "$@"
  done
done
