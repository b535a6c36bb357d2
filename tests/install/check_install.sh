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

# 1. CMake package: the consumer's build tree has the library's folder as
# its runpath, so it runs without help.
cmake -S "$src/tests/install" -B "$work/cmake-consumer" -DCMAKE_PREFIX_PATH="$prefix" >"$work/cmake.log"
cmake --build "$work/cmake-consumer" >>"$work/cmake.log"
env -u LD_LIBRARY_PATH "$work/cmake-consumer/consumer"

# 2. pkg-config
PKG_CONFIG_PATH=$libdir/pkgconfig
export PKG_CONFIG_PATH
# shellcheck disable=SC2046
cc -o "$work/pc-consumer" "$src/tests/install/consumer.c" $(pkg-config --cflags --libs orbisphonic_ulo)
LD_LIBRARY_PATH=$libdir "$work/pc-consumer"
# The pkg-config line sets no runpath; outside a system prefix the host adds
# one itself, as the docs say.
# shellcheck disable=SC2046
cc -o "$work/pc-rpath-consumer" "$src/tests/install/consumer.c" $(pkg-config --cflags --libs orbisphonic_ulo) \
    -Wl,-rpath,"$(pkg-config --variable=libdir orbisphonic_ulo)"
env -u LD_LIBRARY_PATH "$work/pc-rpath-consumer"
# The installed renderer runs without help: it carries the library's hosted
# copy and needs no shared library of it.
if [ -x "$prefix/bin/orbisphonic-render" ]; then
    env -u LD_LIBRARY_PATH "$prefix/bin/orbisphonic-render" --help >/dev/null
    if objdump -p "$prefix/bin/orbisphonic-render" | grep -q 'NEEDED.*liborbisphonic_ulo'; then
        echo "the installed renderer needs liborbisphonic_ulo.so"
        exit 1
    fi
fi
