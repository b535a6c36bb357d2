#!/bin/sh
# Measures the front-ends' level-matching table again (after a change to the
# effect's sound or to the presets) and writes tools/common/level_table.inc;
# then prints the matched on/off table. Usage: scripts/measure-level.sh [BUILD]
set -e
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/dev}
[ -f "$build/CMakeCache.txt" ] || cmake -S "$root" -B "$build" >/dev/null
cmake --build "$build" -j6 --target ulo_level_table >/dev/null
"$build/tools/level/ulo_level_table" --write "$root/tools/common/level_table.inc"
cmake --build "$build" -j6 --target ulo_level_table >/dev/null
"$build/tools/level/ulo_level_table" --verify
