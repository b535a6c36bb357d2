#!/bin/sh
# Regenerates docs/response-headphone-5.1.png, the README's report: the
# headphone preset with 5.1 input at 48000 Hz, measured with
# orbisphonic-response against the KEMAR responses the binaural arrays are
# derived from. The CSV files and the summary stay in
# build/report/response-headphone-5.1/. Rerun after the arrays change.
#   JOBS=N  parallel build jobs (default: all processors)
set -eu
cd "$(dirname "$0")/.."
sh scripts/setup-deps.sh
jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}
sofa=/usr/share/libmysofa/MIT_KEMAR_normal_pinna.sofa
cmake -S . -B build/report -DCMAKE_BUILD_TYPE=Release -DULO_BUILD_TESTS=OFF >/dev/null
cmake --build build/report -j "$jobs" --target orbisphonic-response
out=build/report/response-headphone-5.1
./build/report/tools/response/orbisphonic-response --layout 5.1 --rate 48000 --preset headphone \
    --reference "$sofa" -o "$out"
cp "$out/report.png" docs/response-headphone-5.1.png
echo "wrote docs/response-headphone-5.1.png"
