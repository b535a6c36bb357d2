#!/bin/sh
# Installs the build into a scratch prefix and runs the installed bundle in
# lv2apply: the bundle sits beside the library and carries what it needs
# (the library's objects are linked into it); its PipeWire sinks come along.
# Usage: check_installed_bundle.sh <build dir> <scratch dir>
set -eu
build=$1
work=$2
rm -rf "$work"
mkdir -p "$work"
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >"$work/install.log"
bundle=$(find "$prefix" -type d -name orbisphonic.lv2 | head -n 1)
[ -n "$bundle" ] || { echo "orbisphonic.lv2 not installed"; exit 1; }
for f in manifest.ttl orbisphonic.ttl orbisphonic.so pipewire/orbisphonic-stereo.conf pipewire/orbisphonic-5.1.conf \
    pipewire/orbisphonic-7.1.conf; do
    [ -f "$bundle/$f" ] || { echo "$f missing from the installed bundle"; exit 1; }
done
if ldd "$bundle/orbisphonic.so" | grep -q "not found"; then
    ldd "$bundle/orbisphonic.so"
    echo "the installed plugin does not find its libraries"
    exit 1
fi
ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i "anoisesrc=d=0.2:r=48000:a=0.2" -ac 2 \
    -c:a pcm_f32le "$work/in.wav"
LV2_PATH=$(dirname "$bundle") lv2apply -i "$work/in.wav" -o "$work/out.wav" urn:orbisphonic:lv2:stereo \
    >"$work/lv2apply.log" 2>&1 || { cat "$work/lv2apply.log"; exit 1; }
[ -s "$work/out.wav" ] || { echo "lv2apply wrote nothing"; exit 1; }
echo "installed bundle runs: $bundle"
