#!/bin/sh
# Instructions per frame of the Android effect library on 32-bit ARM, in
# 192-frame blocks, against the effect alone on the same record: counts two
# runs of different lengths of bench/icount_android_effect.cpp under qemu
# with bench/count-arm-instructions.sh (or $ARM_ICOUNT) and prints the difference
# divided by the extra frames, and the ratio of the two.
#
#   sh bench/android-icount.sh [build-dir]     (default: build/arm-release,
#                                              an existing 32-bit ARM build)
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/arm-release}
icount=${ARM_ICOUNT:-$root/bench/count-arm-instructions.sh}
[ -x "$icount" ] || { echo "android-icount.sh: $icount not found (set ARM_ICOUNT)" >&2; exit 2; }
cmake --build "$build" -j "${ULO_JOBS:-4}" --target orbisphonic_effect ulo_android_icount >/dev/null
lib=$build/plugins/android/liborbisphonic_effect.so

count() {  # what mask blocks format
    LD_LIBRARY_PATH="$build" "$icount" "$build/bench/ulo_android_icount" "$1" "$2" "$3" 0 "$4" 2>/dev/null |
        awk '/^instructions/ {print $2}'
}
per_frame() {  # what mask format
    a=$(count "$1" "$2" 20 "$3")
    b=$(count "$1" "$2" 120 "$3")
    awk -v a="$a" -v b="$b" 'BEGIN { printf "%.1f", (b - a) / (100 * 192) }'
}

printf '%-8s %-6s %-8s %-8s %s\n' mask format effect adapter ratio
for mask in 0x3 0x63f; do
    alone=$(per_frame library "$mask" float)
    for format in float s16; do
        with=$(per_frame "$lib" "$mask" "$format")
        printf '%-8s %-6s %-8s %-8s %s\n' "$mask" "$format" "$alone" "$with" \
            "$(awk -v a="$alone" -v b="$with" 'BEGIN { printf "%.3f", b / a }')"
    done
done
