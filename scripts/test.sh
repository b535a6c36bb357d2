#!/bin/sh
# Sets up, builds and runs every test: the x86-64 build (with the tools,
# the table generator and the benchmarks built), the same tests under
# AddressSanitizer and UndefinedBehaviorSanitizer, and the 32-bit ARM
# build run under qemu-arm (with the sanitizers and as Release), and a
# minute of fuzzing.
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

echo "== fuzzing, 60 seconds =="
CC=clang CXX=clang++ cmake -S . -B build/fuzz -DCMAKE_BUILD_TYPE=Debug -DULO_BUILD_FUZZ=ON \
    -DULO_BUILD_TESTS=OFF -DULO_BUILD_TOOLS=OFF >/dev/null
cmake --build build/fuzz -j "$jobs" --target ulo_fuzz_session
./build/fuzz/fuzz/ulo_fuzz_session -max_total_time=60 -print_final_stats=1 >build/fuzz/fuzz.log 2>&1 ||
    { tail -n 60 build/fuzz/fuzz.log; exit 1; }
grep -E "^(stat::number_of_executed_units|Done)" build/fuzz/fuzz.log || true

if [ -f scripts/arm-test.sh ]; then
    echo "== 32-bit ARM under qemu, sanitizers =="
    sh scripts/arm-test.sh
    echo "== 32-bit ARM under qemu, Release =="
    ULO_ARM_BUILD_TYPE=Release ULO_ARM_SANITIZE=OFF sh scripts/arm-test.sh build/arm-release
fi
echo "all tests passed"
