#!/bin/sh
# Builds the benchmarks twice, with the SIMD kernels (build/bench-simd) and
# with the portable reference alone (ULO_SIMD=OFF, build/bench-ref), runs every
# benchmark of the first (or those that match the arguments, e.g.
# --benchmark_filter=BM_Kernel), then the headline cases of both builds in
# turn with their speed-ups: 7.1 and stereo to headphones, 48 kHz, mode 1,
# shelved and damped ambience, 64 and 256 frames per call.
#
#   sh bench/run.sh [ulo_bench arguments]
#
# Both trees are folders of their own beside the README's build tree, not
# folders of it (that tree's bench/ holds its own benchmarks, and a second
# configuration there breaks its `cmake --install`).
#
# Environment: ULO_JOBS (build jobs, default 4), ULO_ROUNDS (default 10).
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=${ULO_JOBS:-4}
build() {  # tree, ULO_SIMD
    cmake -S "$root" -B "$1" -DCMAKE_BUILD_TYPE=Release -DULO_BUILD_BENCH=ON \
        -DULO_SIMD="$2" -DULO_BUILD_TESTS=OFF -DULO_BUILD_TOOLS=OFF >/dev/null
    cmake --build "$1" -j "$jobs" --target ulo_bench >/dev/null
}
build "$root/build/bench-simd" ON
build "$root/build/bench-ref" OFF
"$root/build/bench-simd/bench/ulo_bench" "$@"
echo
python3 "$root/bench/compare.py" --rounds "${ULO_ROUNDS:-10}" \
    reference="$root/build/bench-ref/bench/ulo_bench" simd="$root/build/bench-simd/bench/ulo_bench"
