#!/bin/sh
# The check must refuse a scratch file in src/base that includes the local
# proxy, a sideways include between two protocols, and a folder missing from
# the table, and must accept the same tree without them.
# usage: planted_include.sh <python> <check_layers.py> <src>
set -u
python=$1 check=$2 src=$3
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/src/base" "$scratch/src/protocol/vless" "$scratch/src/proxy"
cp "$src/layers.txt" "$scratch/src/"
printf '#include "proxy/session.h"\n' >"$scratch/src/proxy/session.h"
printf '#include "base/bytes.h"\n' >"$scratch/src/protocol/vless/ok.cpp"

expect() {  # expect <0|1> <text expected in the output or ''>
  out=$("$python" "$check" "$scratch/src/layers.txt" "$scratch/src" 2>&1)
  rc=$?
  if [ "$rc" != "$1" ]; then echo "exit $rc, expected $1:"; echo "$out"; exit 1; fi
  if [ -n "$2" ] && ! printf '%s\n' "$out" | grep -qF "$2"; then echo "missing '$2' in:"; echo "$out"; exit 1; fi
}

expect 0 "layering ok"
printf '#include "base/bytes.h"\n#include "proxy/session.h"\n' >"$scratch/src/base/scratch.cpp"
expect 1 'src/base/scratch.cpp:2: base may not include proxy ("proxy/session.h")'
rm "$scratch/src/base/scratch.cpp"
printf '#include "protocol/vmess/request.h"\n' >"$scratch/src/protocol/vless/sideways.cpp"
expect 1 'protocol/vless may not include protocol/vmess'
rm "$scratch/src/protocol/vless/sideways.cpp"
mkdir "$scratch/src/gadget"
expect 1 'src/gadget: folder not in layers.txt'
rmdir "$scratch/src/gadget"
expect 0 "layering ok"
echo "planted includes refused"
