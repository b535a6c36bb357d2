#!/bin/sh
# Measures the renderer's input and output paths on generated material:
#   pipe      a 2-hour (7260 s) 7.1 24-bit WAV stream from ffmpeg and a
#             2400 s one from sox, rendered to /dev/null: the length
#             rendered, the peak resident memory (/usr/bin/time -v) and the
#             speed (the summary's real-time factor);
#   routing   one tone burst a channel in every container (WAV, W64, FLAC,
#             CAF, AIFF, AU) and ffmpeg layout the effect takes: left over
#             right in dB of each burst in the stereo result;
#   rounding  the 16-bit output against the 24-bit one (sox stats of the
#             difference: its mean and RMS in 16-bit steps), with and
#             without --dither.
# Needs ffmpeg and sox. Usage (files are made in the current folder):
#   tools/render/measure_io.sh path/to/orbisphonic-render [pipe|routing|rounding]...
set -eu
R=${1:?path to orbisphonic-render}
shift
[ $# -gt 0 ] || set -- pipe routing rounding
ff() { ffmpeg -nostdin -hide_banner -loglevel quiet -y "$@"; }

pipe() {
    echo "== 7260 s of 7.1, 24-bit, from ffmpeg through a pipe =="
    ffmpeg -nostdin -hide_banner -loglevel error -f lavfi -i "sine=frequency=440:sample_rate=48000:duration=7260" \
        -af "pan=7.1|c0=c0|c1=c0|c2=c0|c3=c0|c4=c0|c5=c0|c6=c0|c7=c0" -c:a pcm_s24le -f wav - |
        /usr/bin/time -v "$R" - /dev/null 2>&1 | grep -E "frames|duration|real-time|Maximum resident|Elapsed|Exit"
    echo "== 2400 s of 7.1, 24-bit, from sox through a pipe =="
    sox -n -r 48000 -c 8 -b 24 -t wav - synth 2400 sine 440 2>/dev/null |
        "$R" - /dev/null 2>&1 | grep -E "frames|duration|real-time"
}

# Left over right in dB of a stereo file between $2 and $2 + $3 seconds.
balance() {
    l=$(sox "$1" -n trim "$2" "$3" remix 1 stats 2>&1 | awk '/RMS lev dB/ {print $4}')
    r=$(sox "$1" -n trim "$2" "$3" remix 2 stats 2>&1 | awk '/RMS lev dB/ {print $4}')
    awk -v l="$l" -v r="$r" 'BEGIN { printf "%+.1f", l - r }'
}

routing() {
    echo "== routing: left over right (dB) of each channel's burst =="
    for c in wav:pcm_s24le w64:pcm_s24le flac:flac caf:pcm_s24be aiff:pcm_s24be au:pcm_s24be; do
        ext=${c%%:*} codec=${c#*:}
        for l in "quad:FL FR BL BR" "quad(side):FL FR SL SR" "4.0:FL FR FC BC" "5.0:FL FR FC BL BR" \
                 "5.0(side):FL FR FC SL SR" "4.1:FL FR FC LFE BC" "5.1:FL FR FC LFE BL BR" \
                 "5.1(side):FL FR FC LFE SL SR" "6.0:FL FR FC BC SL SR" "hexagonal:FL FR FC BL BR BC" \
                 "6.1:FL FR FC LFE BC SL SR" "6.1(back):FL FR FC LFE BL BR BC" "7.0:FL FR FC BL BR SL SR" \
                 "7.1:FL FR FC LFE BL BR SL SR"; do
            name=${l%%:*} chans=${l#*:} exprs="" k=0
            for ch in $chans; do
                f=1000; [ "$ch" = LFE ] && f=80
                exprs="$exprs${exprs:+|}if(between(t\\,$k*0.25+0.05\\,$k*0.25+0.2)\\,0.3*sin(2*PI*$f*t)\\,0)"
                k=$((k + 1))
            done
            ff -f lavfi -i "aevalsrc=exprs=$exprs:s=48000:d=$(awk -v k=$k 'BEGIN { print k * 0.25 }'):c=$name" \
                -c:a "$codec" "route.$ext"
            printf "%-5s %-10s " "$ext" "$name"
            if ! msg=$("$R" "route.$ext" route-out.wav --quiet 2>&1); then echo "refused: ${msg#*: }"; continue; fi
            k=0
            for ch in $chans; do
                printf "%s%s " "$ch" "$(balance route-out.wav "$(awk -v k=$k 'BEGIN { print k * 0.25 + 0.05 }')" 0.19)"
                k=$((k + 1))
            done
            echo
        done
    done
}

rounding() {
    echo "== 16-bit output against 24-bit (difference in 16-bit steps) =="
    sox -n -r 48000 -c 2 -b 24 pink.wav synth 20 pinknoise vol 0.5
    "$R" pink.wav o24.wav --format pcm24 --quiet
    for d in "" --dither; do
        "$R" pink.wav o16.wav --format pcm16 --quiet $d
        printf "pcm16 %-9s " "${d:-plain}"
        sox -m -v 1 o16.wav -v -1 o24.wav -n remix 1 stats 2>&1 |
            awk '/DC offset/ {printf "mean %+.4f steps  ", $3 * 32768} /RMS lev dB/ {printf "rms %.4f steps\n", 10^($4/20) * 32768}'
    done
}

for what in "$@"; do "$what"; done
