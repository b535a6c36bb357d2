#!/bin/sh
# Sets up, builds and runs every test: the x86-64 build (with the tools,
# the table generator and the benchmarks built), the same tests under
# AddressSanitizer and UndefinedBehaviorSanitizer, and the 32-bit ARM
# build run under qemu-arm.
set -eu
cd "$(dirname "$0")/.."
sh scripts/setup-deps.sh
jobs=$(nproc 2>/dev/null || echo 2)

echo "== x86-64 =="
cmake -S . -B build/test -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DULO_BUILD_HRTF_GEN=ON -DULO_BUILD_BENCH=ON >/dev/null
cmake --build build/test -j "$jobs"
ctest --test-dir build/test --output-on-failure -j "$jobs"

echo "== x86-64, sanitizers =="
cmake -S . -B build/sanitize -DCMAKE_BUILD_TYPE=Debug -DULO_SANITIZE=ON >/dev/null
cmake --build build/sanitize -j "$jobs"
ctest --test-dir build/sanitize --output-on-failure -j "$jobs"

if [ -f scripts/arm-test.sh ]; then
    echo "== 32-bit ARM under qemu =="
    sh scripts/arm-test.sh
fi
echo "all tests passed"
