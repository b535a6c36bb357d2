#!/bin/sh
# Prints, as a Markdown table, the binaural filter's cues against KEMAR at
# the directions the arrays are derived from (30 and 110 degrees at
# elevation 0, both modes): binaural filter only
# (override 1, direct_gain 0), headphone preset, 7.1 input, 48000 and
# 44100 Hz, modes 0 and 1, front (FL, 30 degrees) and rear (BL, 110
# degrees). Needs an orbisphonic-response built with libmysofa:
#   scripts/response-cues-table.sh [path/to/orbisphonic-response]
# (default: the first built of build/test, build and build/dev). The CSV files
# stay in build/cues-table/. A second table checks the cue limits:
# front ITD within 30 us and octave ILD within 1.5 dB of KEMAR's, rear 50 us
# and 2 dB, IACC at least 0.90, third-octave ILD within 3.5 dB rms, the far
# ear's early energy at most -12 dB, the near ear at fs/4 at most 0 dB.
set -eu
cd "$(dirname "$0")/.."
. scripts/response-tables.sh
find_meter "${1:-}"
echo "| rate, mode | source | ITD xcorr / group / phase (µs) | ILD 250 / 500 / 1k / 2k / 4k / 8k (dB) | IACC | third-octave ILD rms diff (dB) | far ear early (dB) | near ear at fs/4 (dB) |"
echo "|---|---|---|---|---|---|---|---|"
for rate in 48000 44100; do
    for mode in 0 1; do
        out=build/cues-table/$rate-mode$mode
        "$tool" --layout 7.1 --rate "$rate" --mode "$mode" --preset headphone \
            --set override=1 --set direct_gain=0 --reference "$sofa" --elevation 0 --no-plot -o "$out" >/dev/null
        awk -F, -v cfg="$rate, $mode" "$summary_awk"'
            $1 == "FL" || $1 == "BL" {
                printf "| %s | KEMAR %s° | %.0f / %.0f / %.0f | %.1f / %.1f / %.1f / %.1f / %.1f / %.1f | %.2f | | %s | %.1f |\n", cfg, $col["azimuth_deg"],
                    $col["ref_itd_xcorr_us"], $col["ref_itd_group_us"], $col["ref_itd_phase_us"],
                    $col["ref_ild_250_db"], $col["ref_ild_500_db"], $col["ref_ild_1000_db"],
                    $col["ref_ild_2000_db"], $col["ref_ild_4000_db"], $col["ref_ild_8000_db"], $col["ref_iacc"],
                    $col["ref_early_far_db"], $col["ref_fs4_peak_db"]
                printf "| %s | %s | %.0f / %.0f / %.0f (%+.0f / %+.0f / %+.0f) | %.1f / %.1f / %.1f / %.1f / %.1f / %.1f (%+.1f / %+.1f / %+.1f / %+.1f / %+.1f / %+.1f) | %.2f | %.1f | %s | %.1f |\n", cfg, $1,
                    $col["itd_xcorr_us"], $col["itd_group_us"], $col["itd_phase_us"],
                    $col["diff_itd_xcorr_us"], $col["diff_itd_group_us"], $col["diff_itd_phase_us"],
                    $col["ild_250_db"], $col["ild_500_db"], $col["ild_1000_db"],
                    $col["ild_2000_db"], $col["ild_4000_db"], $col["ild_8000_db"],
                    $col["diff_ild_250_db"], $col["diff_ild_500_db"], $col["diff_ild_1000_db"],
                    $col["diff_ild_2000_db"], $col["diff_ild_4000_db"], $col["diff_ild_8000_db"],
                    $col["iacc"], $col["ild_third_rms_db"], $col["early_far_db"], $col["fs4_peak_db"]
            }' "$out/summary.csv"
    done
done
echo
echo "In brackets: measured minus KEMAR. KEMAR at elevation 0 in both modes (the arrays' directions)."
echo
echo "| rate, mode | source | max ITD diff (µs) | max octave ILD diff (dB) | IACC | third-octave ILD rms (dB) | early (dB) | fs/4 (dB) | targets missed |"
echo "|---|---|---|---|---|---|---|---|---|"
for rate in 48000 44100; do
    for mode in 0 1; do
        awk -F, -v cfg="$rate, $mode" "$summary_awk"'
            $1 == "FL" || $1 == "BL" {
                front = $1 == "FL"
                largest_diffs()
                miss = ""
                if (itd > (front ? 30 : 50)) miss = miss " ITD"
                if (ild > (front ? 1.5 : 2)) miss = miss " ILD"
                if ($col["iacc"] < 0.90) miss = miss " IACC"
                if ($col["ild_third_rms_db"] > 3.5) miss = miss " ILD-rms"
                if ($col["early_far_db"] != "-inf" && $col["early_far_db"] > -12) miss = miss " early"
                if ($col["fs4_peak_db"] > 0) miss = miss " fs/4"
                printf "| %s | %s | %.0f | %.1f | %.2f | %.1f | %s | %.1f | %s |\n", cfg, $1, itd, ild, $col["iacc"],
                    $col["ild_third_rms_db"], $col["early_far_db"], $col["fs4_peak_db"], miss == "" ? "none" : miss
            }' "build/cues-table/$rate-mode$mode/summary.csv"
    done
done
