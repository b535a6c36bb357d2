#!/bin/sh
# Instructions per frame of the effect on 32-bit ARM: cross-builds the
# library (Release, the project's armv7-a NEON toolchain) and the driver
# bench/icount_effect.cpp, counts the instructions of two runs of different
# lengths under qemu with bench/count-arm-instructions.sh (or the counter
# $ARM_ICOUNT names, which prints "instructions N" the same way), and prints
# the difference divided by the extra frames, so start-up cancels.
#
#   sh bench/arm-icount.sh [build-dir]          (default: build/arm-bench)
#
# Environment: ULO_ARM_SIMD (default ON; OFF counts the reference build),
# ULO_JOBS, ARM_ICOUNT.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/arm-bench}
jobs=${ULO_JOBS:-4}
icount=${ARM_ICOUNT:-$root/bench/count-arm-instructions.sh}
[ -x "$icount" ] || { echo "arm-icount.sh: $icount not found or not executable" >&2; exit 2; }

cmake -S "$root" -B "$build" \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchains/arm-linux-gnueabihf.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DULO_SIMD="${ULO_ARM_SIMD:-ON}" -DULO_SANITIZE=OFF \
    -DULO_BUILD_TESTS=OFF -DULO_BUILD_TOOLS=OFF -DULO_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j "$jobs" --target ulo_icount >/dev/null

count() {  # layout rate mode ambience frames blocks
    LD_LIBRARY_PATH="$build" "$icount" "$build/bench/ulo_icount" "$@" 2>/dev/null | awk '/^instructions/ {print $2}'
}

short=20
long=120
printf '%-8s %-6s %-5s %-15s %-7s %s\n' layout rate mode ambience frames instructions/frame
for case in "stereo 48000 1 shelved_damped 256" "7.1 48000 1 shelved_damped 256" \
            "stereo 48000 1 shelved_damped 64" "7.1 48000 1 shelved_damped 64" \
            "stereo 44100 0 plain 256" "5.1 48000 0 damped 256"; do
    # shellcheck disable=SC2086
    set -- $case
    a=$(count "$@" $short)
    b=$(count "$@" $long)
    per=$(awk -v a="$a" -v b="$b" -v n=$((long - short)) -v f="$5" 'BEGIN { printf "%.1f", (b - a) / (n * f) }')
    printf '%-8s %-6s %-5s %-15s %-7s %s\n' "$1" "$2" "$3" "$4" "$5" "$per"
done
