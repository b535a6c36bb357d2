#!/bin/sh
# Cross-builds the library and its tests for 32-bit ARM (armv7-a, NEON,
# hard float) and runs the test suite under qemu-arm through CTest.
#
#   sh scripts/arm-test.sh [build-dir]        (default: build/arm)
#
# Environment: ULO_ARM_BUILD_TYPE (default Debug), ULO_ARM_SANITIZE (default
# ON: AddressSanitizer and UndefinedBehaviorSanitizer, both of which work
# under qemu-arm), ULO_JOBS (default: the number of processors).
# Needs g++-arm-linux-gnueabihf, qemu-user and the GoogleTest sources in
# /usr/src/googletest (Debian packages; scripts/setup-deps.sh installs them).
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/arm}
jobs=${ULO_JOBS:-$(nproc 2>/dev/null || echo 2)}

for tool in arm-linux-gnueabihf-g++ qemu-arm; do
    command -v "$tool" >/dev/null || { echo "arm-test: $tool not found" >&2; exit 2; }
done

t0=$(date +%s)
cmake -S "$root" -B "$build" \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchains/arm-linux-gnueabihf.cmake" \
    -DCMAKE_BUILD_TYPE="${ULO_ARM_BUILD_TYPE:-Debug}" \
    -DULO_SANITIZE="${ULO_ARM_SANITIZE:-ON}" \
    -DULO_BUILD_TESTS=ON -DULO_BUILD_TOOLS=OFF -DULO_BUILD_BENCH=OFF \
    -DULO_BUILD_HRTF_GEN=OFF >/dev/null
cmake --build "$build" -j "$jobs"
t1=$(date +%s)

# Leak detection needs ptrace, which user-mode emulation does not offer.
ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0}
UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export ASAN_OPTIONS UBSAN_OPTIONS
ctest --test-dir "$build" --output-on-failure -j "$jobs"
t2=$(date +%s)

echo "arm-test: build $((t1 - t0)) s, tests $((t2 - t1)) s"
