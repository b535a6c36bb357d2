#!/bin/sh
# Checks that the presets keep full-scale material below the effect's 24-bit
# limit: renders full-scale test signals (sox makes them) through every
# preset in both modes at 44100 and 48000 Hz and reports, per render, the
# peak level out and the number of output samples at the limit. Fails if any
# sample reaches the limit.
# Usage: check_presets.sh path/to/orbisphonic-render
set -eu
tool=${1:?usage: check_presets.sh path/to/orbisphonic-render}
# The renders run in a folder of their own: a relative path is taken from here.
case $tool in
    /*) ;;
    */*) tool=$(pwd)/$tool ;;
esac
command -v sox >/dev/null || { echo "check_presets: sox not found" >&2; exit 2; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
bad=0
for rate in 44100 48000; do
    # Mono sources at 0 dBFS peak: tones, a square wave, a sweep, pink noise.
    sox -R -V1 -n -r $rate -b 24 -c 1 sine100.wav synth 3 sine 100 gain -0.01
    sox -R -V1 -n -r $rate -b 24 -c 1 sine1k.wav synth 3 sine 1000 gain -0.01
    sox -R -V1 -n -r $rate -b 24 -c 1 square.wav synth 2 square 200 gain -0.01
    sox -R -V1 -n -r $rate -b 24 -c 1 sweep.wav synth 6 sine 20-20000 gain -0.01
    sox -R -V1 -n -r $rate -b 24 -c 1 pink.wav synth 6 pinknoise norm -0.01
    for s in sine100 sine1k square sweep pink; do
        sox -R -V1 $s.wav st-same-$s.wav remix 1 1      # left = right
        sox -R -V1 $s.wav st-anti-$s.wav remix 1 1i     # left = -right
        sox -R -V1 -M $s.wav $s.wav $s.wav $s.wav $s.wav $s.wav mc6-$s.wav      # all 5.1 channels alike
        sox -R -V1 -M $s.wav $s.wav $s.wav $s.wav $s.wav $s.wav $s.wav $s.wav mc8-$s.wav
    done
    sox -R -V1 -n -r $rate -b 24 -c 2 st-white.wav synth 6 whitenoise norm -0.01
    sox -R -V1 -n -r $rate -b 24 -c 8 mc8-pink-independent.wav synth 6 pinknoise norm -0.01
    for preset in headphone speaker; do
        for mode in 0 1; do
            for f in st-*.wav mc*.wav; do
                case $preset$f in speakermc*) continue ;; esac  # loudspeakers take stereo only
                summary=$("$tool" "$f" out.wav --level library --preset $preset --mode $mode 2>&1) || {
                    echo "check_presets: $preset mode $mode $f: $summary" >&2
                    exit 1
                }
                peak=$(echo "$summary" | sed -n 's/.*peak out *//p')
                limit=$(echo "$summary" | sed -n 's/.*at 24-bit limit *\([0-9]*\).*/\1/p')
                printf '%-9s mode %s %5s Hz %-28s peak out %-12s at limit %s\n' \
                    $preset $mode $rate $f "$peak" "$limit"
                [ "$limit" = 0 ] || bad=1
            done
        done
    done
    rm -f ./*.wav
done
[ $bad = 0 ] && echo "no preset reaches the 24-bit limit" || { echo "some renders reach the 24-bit limit"; exit 1; }
