#!/bin/sh
# Sets up, builds and runs every test: the x86-64 build (with the tools,
# the table generator and the benchmarks built), the same tree built by
# clang (warnings as errors) and its tests, the same tests under
# AddressSanitizer and UndefinedBehaviorSanitizer, the thread test under
# ThreadSanitizer, the golden renders from the reference kernels alone
# (ULO_SIMD=OFF), a minute of fuzzing with every SIMD kernel checked against
# the reference, and the 32-bit ARM build run under qemu-arm (with the
# sanitizers and as Release, both with the NEON kernels, and the golden
# renders from the reference kernels alone).
set -eu
cd "$(dirname "$0")/.."
sh scripts/setup-deps.sh
jobs=$(nproc 2>/dev/null || echo 2)

echo "== x86-64 =="
cmake -S . -B build/test -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DULO_BUILD_HRTF_GEN=ON -DULO_BUILD_BENCH=ON >/dev/null
cmake --build build/test -j "$jobs"
ctest --test-dir build/test --output-on-failure -j "$jobs"

echo "== x86-64, clang: the whole tree (tools, plugins, table generator, benchmarks), warnings as errors =="
CC=clang CXX=clang++ cmake -S . -B build/clang -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DULO_BUILD_HRTF_GEN=ON -DULO_BUILD_BENCH=ON -DCMAKE_C_FLAGS=-Werror -DCMAKE_CXX_FLAGS=-Werror >/dev/null
cmake --build build/clang -j "$jobs"
ctest --test-dir build/clang --output-on-failure -j "$jobs"

echo "== x86-64, sanitizers =="
cmake -S . -B build/sanitize -DCMAKE_BUILD_TYPE=Debug -DULO_SANITIZE=ON -DULO_BUILD_HRTF_GEN=ON >/dev/null
cmake --build build/sanitize -j "$jobs"
ctest --test-dir build/sanitize --output-on-failure -j "$jobs"

echo "== x86-64, ThreadSanitizer: handles on several threads, the plugin's worker, Android effect instances =="
cmake -S . -B build/tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DULO_SANITIZE_THREAD=ON \
    -DULO_BUILD_TOOLS=OFF >/dev/null
cmake --build build/tsan -j "$jobs" --target ulo_safety_tests ulo_lv2_mini_host_tests ulo_android_effect_tests
mkdir -p build/tsan/tmp
ULO_TEST_TMPDIR="$PWD/build/tsan/tmp" TSAN_OPTIONS="halt_on_error=1" \
    ./build/tsan/tests/ulo_safety_tests --gtest_filter='Threads.*'
# The LV2 plugin initialising on a worker thread while its host keeps running it.
TSAN_OPTIONS="halt_on_error=1" ./build/tsan/tests/lv2/ulo_lv2_mini_host_tests >build/tsan/lv2-mini-host.log 2>&1 ||
    { cat build/tsan/lv2-mini-host.log; exit 1; }
# Android effect instances on several threads, sharing the queue of the library's lines.
TSAN_OPTIONS="halt_on_error=1" ./build/tsan/tests/android/ulo_android_effect_tests --gtest_filter='*Threads_*' \
    >build/tsan/android-effect.log 2>&1 || { cat build/tsan/android-effect.log; exit 1; }

echo "== x86-64, reference kernels only: the golden renders =="
cmake -S . -B build/nosimd-test -DCMAKE_BUILD_TYPE=RelWithDebInfo -DULO_SIMD=OFF -DULO_BUILD_TOOLS=OFF >/dev/null
cmake --build build/nosimd-test -j "$jobs" --target ulo_e2e_tests
./build/nosimd-test/tests/ulo_e2e_tests --gtest_filter='Golden*:Cases/Golden*' --gtest_brief=1

echo "== fuzzing, 60 seconds, every SIMD kernel checked against the reference =="
CC=clang CXX=clang++ cmake -S . -B build/fuzzing -DCMAKE_BUILD_TYPE=RelWithDebInfo -DULO_BUILD_FUZZ=ON -DULO_CHECK_SIMD=ON \
    -DULO_BUILD_TESTS=OFF -DULO_BUILD_TOOLS=OFF >/dev/null
cmake --build build/fuzzing -j "$jobs" --target ulo_fuzz_session
# The seeds are copied so that what the run adds stays out of the sources.
rm -rf build/fuzzing/corpus && cp -r fuzz/corpus build/fuzzing/corpus
./build/fuzzing/fuzz/ulo_fuzz_session build/fuzzing/corpus -max_total_time=60 -timeout=20 -print_final_stats=1 \
    >build/fuzzing/fuzz.log 2>&1 || { tail -n 60 build/fuzzing/fuzz.log; exit 1; }
grep -E "^(stat::number_of_executed_units|stat::average_exec_per_sec|Done)" build/fuzzing/fuzz.log || true

if [ -f scripts/arm-test.sh ]; then
    echo "== 32-bit ARM under qemu, sanitizers =="
    sh scripts/arm-test.sh
    echo "== 32-bit ARM under qemu, Release =="
    ULO_ARM_BUILD_TYPE=Release ULO_ARM_SANITIZE=OFF sh scripts/arm-test.sh build/arm-release
    echo "== 32-bit ARM under qemu, reference kernels only: the golden renders =="
    cmake -S . -B build/arm-nosimd -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/toolchains/arm-linux-gnueabihf.cmake" \
        -DCMAKE_BUILD_TYPE=Release -DULO_SIMD=OFF -DULO_BUILD_TOOLS=OFF -DULO_BUILD_HRTF_GEN=OFF >/dev/null
    cmake --build build/arm-nosimd -j "$jobs" --target ulo_e2e_tests
    qemu-arm -L /usr/arm-linux-gnueabihf ./build/arm-nosimd/tests/ulo_e2e_tests \
        --gtest_filter='Golden*:Cases/Golden*' --gtest_brief=1
fi
echo "all tests passed"
