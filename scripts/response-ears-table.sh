#!/bin/sh
# Prints, as a Markdown table, the binaural filter's ear spectra and cues
# against KEMAR at the directions the arrays are derived from: binaural
# filter only (override 1, direct_gain 0), headphone preset, 7.1 input,
# 48000 and 44100 Hz, modes 0 and 1, front (FL, 30 degrees) and rear (BL,
# 110 degrees). Per source: each ear's third-octave deviation from KEMAR
# over 315 Hz-10 kHz after one level offset (rms and worst band), the rear's
# notch (lowest level over 9-10.5 kHz below its 5-8 kHz mean), the
# front/back contrast kept, and the largest cue differences (ITD over the
# three estimators, octave ILD) with the IACC. The last column names the
# cue limits missed: front ITD 25 us, ILD 1.0 dB; rear 40 us, 1.5 dB; IACC
# at least 0.90. Needs an orbisphonic-response built with libmysofa:
#   scripts/response-ears-table.sh [path/to/orbisphonic-response]
# (default: the first built of build/test, build and build/dev). The CSV files
# stay in build/ears-table/.
set -eu
cd "$(dirname "$0")/.."
. scripts/response-tables.sh
find_meter "${1:-}"
mkdir -p build/ears-table
echo "| rate, mode | source | near ear rms / worst (dB at Hz) | far ear rms / worst (dB at Hz) | notch (dB at Hz) | contrast kept (%) | max ITD diff (µs) | max ILD diff (dB) | IACC | cue limits missed |"
echo "|---|---|---|---|---|---|---|---|---|---|"
for rate in 48000 44100; do
    for mode in 0 1; do
        out=build/ears-table/$rate-mode$mode
        "$tool" --layout 7.1 --rate "$rate" --mode "$mode" --preset headphone \
            --set override=1 --set direct_gain=0 --reference "$sofa" --elevation 0 --no-plot -o "$out" >"$out.txt"
        kept=$(sed -n 's/^front\/back contrast.*: \(.*\) % kept$/\1/p' "$out.txt")
        awk -F, -v cfg="$rate, $mode" -v kept="$kept" "$summary_awk"'
            $1 == "FL" || $1 == "BL" {
                front = $1 == "FL"
                largest_diffs()
                miss = ""
                if (itd > (front ? 25 : 40)) miss = miss " ITD"
                if (ild > (front ? 1.0 : 1.5)) miss = miss " ILD"
                if ($col["iacc"] < 0.90) miss = miss " IACC"
                printf "| %s | %s | %.2f / %+.1f at %d | %.2f / %+.1f at %d | %s | %s | %.0f | %.2f | %.2f | %s |\n", cfg, $1,
                    $col["near_rms_db"], $col["near_worst_db"], $col["near_worst_hz"],
                    $col["far_rms_db"], $col["far_worst_db"], $col["far_worst_hz"],
                    front ? "" : sprintf("%.1f at %d", $col["dip_db"], $col["dip_hz"]),
                    front ? "" : kept, itd, ild, $col["iacc"], miss == "" ? "none" : miss
            }' "$out/summary.csv"
    done
done
echo
echo "KEMAR's own rear notch: $(awk -F, "$summary_awk"'$1 == "BL" { printf "%.1f dB at %d Hz", $col["ref_dip_db"], $col["ref_dip_hz"] }' build/ears-table/48000-mode0/summary.csv) (48000 Hz)."
