#!/bin/sh
# Measures the loudness change (EBU R128 integrated loudness, output minus
# input) of each preset and mode on generated material: stereo pink noise,
# a plucked chord, independent pink noise on all channels of 5.1 and 7.1,
# and centre-only speech-band noise. Needs sox. Usage:
#   tools/render/measure_loudness.sh path/to/orbisphonic-render
# The files are made in the current folder.
set -eu
R=${1:?path to orbisphonic-render}
# Stereo: partly correlated pink noise; a plucked chord with tremolo (music-like).
sox -n -r 48000 -b 24 -c 2 st_pink.wav synth 20 pinknoise pinknoise remix 1v0.8,2v0.2 1v0.2,2v0.8 gain -n -3
sox -n -r 48000 -b 24 -c 4 tmp4.wav synth 20 pluck C3 pluck E3 pluck G3 pluck C4 tremolo 2 60
sox tmp4.wav st_tones.wav remix 1,2v0.5 3v0.5,4 gain -n -1
# Multichannel: independent pink noise on every channel of 5.1 and 7.1.
sox -n -r 48000 -b 24 -c 6 mc51.wav synth 20 pinknoise pinknoise pinknoise pinknoise pinknoise pinknoise gain -n -6
sox -n -r 48000 -b 24 -c 8 mc71.wav synth 20 pinknoise pinknoise pinknoise pinknoise pinknoise pinknoise pinknoise pinknoise gain -n -6
# Centre only: band-limited, speech-rate modulated noise in FC of 5.1.
sox -n -r 48000 -b 24 -c 1 c.wav synth 20 pinknoise sinc 200-4000 tremolo 3 90 gain -n -3
sox c.wav -c 6 centre.wav remix 0 0 1 0 0 0
for f in st_pink st_tones; do for p in headphone speaker; do for m in 0 1; do
  printf "%-9s %-9s mode %s: " "$f" "$p" "$m"; "$R" $f.wav o.wav --level library --preset $p --mode $m 2>&1 | grep -E "loudness|peak out" | tr -s ' ' | tr '\n' ' '; echo; done; done; done
for f in mc51 mc71 centre; do for m in 0 1; do
  printf "%-9s headphone mode %s: " "$f" "$m"; "$R" $f.wav o.wav --level library --mode $m 2>&1 | grep -E "loudness|peak out" | tr -s ' ' | tr '\n' ' '; echo; done; done
