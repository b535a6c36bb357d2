#!/bin/sh
# Builds the benchmarks twice, with the SIMD kernels (build/bench) and with
# the portable reference alone (ULO_SIMD=OFF, build/bench-ref), runs every
# benchmark of the first (or those that match the arguments, e.g.
# --benchmark_filter=BM_Kernel), then the headline cases of both builds in
# turn with their speed-ups: 7.1 and stereo to headphones, 48 kHz, mode 1,
# shelved and damped ambience, 64 and 256 frames per call.
#
#   sh bench/run.sh [ulo_bench arguments]
#
# Environment: ULO_JOBS (build jobs, default 4), ULO_ROUNDS (default 10).
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=${ULO_JOBS:-4}
build() {  # directory, ULO_SIMD
    cmake -S "$root" -B "$root/build/$1" -DCMAKE_BUILD_TYPE=Release -DULO_BUILD_BENCH=ON \
        -DULO_SIMD="$2" -DULO_BUILD_TESTS=OFF -DULO_BUILD_TOOLS=OFF >/dev/null
    cmake --build "$root/build/$1" -j "$jobs" --target ulo_bench >/dev/null
}
build bench ON
build bench-ref OFF
"$root/build/bench/bench/ulo_bench" "$@"
echo
python3 "$root/bench/compare.py" --rounds "${ULO_ROUNDS:-10}" \
    reference="$root/build/bench-ref/bench/ulo_bench" simd="$root/build/bench/bench/ulo_bench"
