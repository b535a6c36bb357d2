#!/bin/sh
# Installs the Debian packages the build, the tools and the tests need,
# skipping those already present. Runs apt-get through sudo when not root.
set -eu
packages="cmake g++ clang libclang-rt-14-dev make pkg-config googletest libgtest-dev libbenchmark-dev
libsndfile1-dev libflac-dev libogg-dev libsoxr-dev libebur128-dev libmysofa-dev libmysofa1 libnlopt-dev libeigen3-dev
libfftw3-dev gnuplot-nox sox
g++-arm-linux-gnueabihf qemu-user binutils-arm-linux-gnueabihf
lv2-dev lilv-utils sordi ffmpeg flac pipewire pipewire-bin
gstreamer1.0-tools gstreamer1.0-plugins-base gstreamer1.0-plugins-bad"
missing=""
for p in $packages; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
[ -z "$missing" ] && exit 0
echo "installing:$missing"
if [ "$(id -u)" -eq 0 ]; then sudo=""; else sudo="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
# shellcheck disable=SC2086
$sudo apt-get install -y -qq --no-install-recommends $missing
