#!/bin/sh
# Installs the built library into a scratch prefix and builds an outside
# program against it twice: through the CMake package and through
# pkg-config. Usage: check_install.sh <build dir> <source dir> <scratch dir>
set -eu
build=$1
src=$2
work=$3
rm -rf "$work"
mkdir -p "$work"
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >"$work/install.log"

lib=$(find "$prefix" -name 'liborbisphonic_ulo.so.1.*' | head -n 1)
[ -n "$lib" ] || { echo "no versioned library installed"; exit 1; }
[ -f "$prefix/include/ulo_vs.h" ] || { echo "header not installed"; exit 1; }
soname=$(objdump -p "$lib" | awk '$1 == "SONAME" {print $2}')
[ "$soname" = "liborbisphonic_ulo.so.1" ] || { echo "unexpected SONAME '$soname'"; exit 1; }
libdir=$(dirname "$lib")

# 1. CMake package
cmake -S "$src/tests/install" -B "$work/cmake-consumer" -DCMAKE_PREFIX_PATH="$prefix" >"$work/cmake.log"
cmake --build "$work/cmake-consumer" >>"$work/cmake.log"
LD_LIBRARY_PATH=$libdir "$work/cmake-consumer/consumer"

# 2. pkg-config
PKG_CONFIG_PATH=$libdir/pkgconfig
export PKG_CONFIG_PATH
# shellcheck disable=SC2046
cc -o "$work/pc-consumer" "$src/tests/install/consumer.c" $(pkg-config --cflags --libs orbisphonic_ulo)
LD_LIBRARY_PATH=$libdir "$work/pc-consumer"
