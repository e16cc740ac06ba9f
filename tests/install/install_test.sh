#!/bin/sh
# Installs the build into a temporary prefix, builds examples/demo.c against
# it through the CMake package and through pkg-config, and runs both builds
# (start, one listening line, Ctrl-C, clean stop) with only the installed
# library on their path.
# usage: install_test.sh <build dir> <source dir>
set -eu
build=$1 source=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

cmake --install "$build" --prefix "$prefix" >/dev/null
libdir=$(dirname "$(find "$prefix" -name 'libquorb.so.1' | head -n 1)")
for f in "$prefix/include/quorb/quorb.h" "$libdir/libquorb.so" "$libdir/libquorb.so.1" \
         "$libdir/cmake/quorb/quorbConfig.cmake" "$libdir/pkgconfig/quorb.pc"; do
  [ -e "$f" ] || { echo "not installed: $f"; exit 1; }
done
[ -L "$libdir/libquorb.so.1" ] || { echo "libquorb.so.1 is not the soname link"; exit 1; }

cmake -S "$source/tests/install/consumer" -B "$work/by-cmake" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
      -DQUORB_DEMO_SOURCE="$source/examples/demo.c" >/dev/null
cmake --build "$work/by-cmake" >/dev/null

PKG_CONFIG_PATH=$libdir/pkgconfig
export PKG_CONFIG_PATH
mkdir -p "$work/by-pkg-config"
# shellcheck disable=SC2046
cc -o "$work/by-pkg-config/quorb_demo" "$source/examples/demo.c" $(pkg-config --cflags --libs quorb) -pthread

run() {  # run <demo binary>
  rm -f "$work/fifo"
  mkfifo "$work/fifo"
  LD_LIBRARY_PATH=$libdir "$1" >"$work/fifo" 2>&1 &
  pid=$!
  exec 3<"$work/fifo"
  started=no
  while IFS= read -r line <&3; do
    case $line in *"listening on 127.0.0.1:"*) started=yes; break ;; esac
  done
  [ $started = yes ] && kill -INT $pid
  rest=$(cat <&3)
  exec 3<&-
  rc=0
  wait $pid || rc=$?
  if [ $started != yes ] || [ $rc != 0 ]; then echo "$1 failed (exit $rc):"; echo "$rest"; exit 1; fi
  printf '%s\n' "$rest" | grep -q '^stopped$' || { echo "$1 printed no stop:"; echo "$rest"; exit 1; }
  LD_LIBRARY_PATH=$libdir ldd "$1" | grep -q "$libdir/libquorb.so.1" || { echo "$1 did not load the installed library"; exit 1; }
}
run "$work/by-cmake/quorb_demo"
run "$work/by-pkg-config/quorb_demo"
echo "installed package used both ways"
