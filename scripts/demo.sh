#!/bin/sh
# Quick start, the main job: installs what the renderer needs (apt-get, as
# root or through sudo), builds the library and orbisphonic-render, makes a
# 7.1 and a stereo channel-identification clip (one tone burst per channel,
# in turn) and renders them for headphones and for loudspeakers into
# demo-out/. The loudspeaker strategy takes stereo input, so the 7.1 clip is
# rendered for headphones only.
set -eu
cd "$(dirname "$0")/.."
packages="cmake g++ make pkg-config libsndfile1-dev libflac-dev libogg-dev libsoxr-dev libebur128-dev"
missing=""
for p in $packages; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
if [ -n "$missing" ]; then
    echo "installing:$missing"
    if [ "$(id -u)" -eq 0 ]; then sudo=""; else sudo="sudo"; fi
    export DEBIAN_FRONTEND=noninteractive
    $sudo apt-get update -qq
    # shellcheck disable=SC2086
    $sudo apt-get install -y -qq --no-install-recommends $missing
fi
jobs=$(nproc 2>/dev/null || echo 2)
cmake -S . -B build/demo -DCMAKE_BUILD_TYPE=Release -DULO_BUILD_TESTS=OFF >/dev/null
cmake --build build/demo -j "$jobs" --target orbisphonic-render
./build/demo/tools/render/orbisphonic-render --demo=demo-out
echo "headphones:   demo-out/ident-7.1-headphone.wav, demo-out/ident-stereo-headphone.wav"
echo "loudspeakers: demo-out/ident-stereo-speaker.wav"
echo "your own file: ./build/demo/tools/render/orbisphonic-render IN.wav OUT.wav [--preset speaker] (see --help)"
