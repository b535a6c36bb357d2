# Sourced by the response table scripts (response-cues-table.sh,
# response-ears-table.sh): the meter to run, and the awk lines that read a
# summary.csv by column name and take a source's largest ITD and octave ILD
# differences from the reference.

# Sets tool: the path given, else the first meter built in build/test,
# build or build/dev.
find_meter() {
    tool=${1:-}
    if [ -z "$tool" ]; then
        for b in build/test build build/dev; do
            [ -x "$b/tools/response/orbisphonic-response" ] && { tool=$b/tools/response/orbisphonic-response; break; }
        done
    fi
    [ -n "$tool" ] || { echo "$0: no orbisphonic-response built; give its path" >&2; exit 1; }
}

sofa=/usr/share/libmysofa/MIT_KEMAR_normal_pinna.sofa

# Prepended to an awk program over summary.csv: col[name] is a column's
# number; largest_diffs() sets itd (µs, over the three estimators) and ild
# (dB, over the octave bands) for the current row.
summary_awk='
function abs(x) { return x < 0 ? -x : x }
function largest_diffs(    k, ic, lc) {
    itd = 0
    split("diff_itd_xcorr_us diff_itd_group_us diff_itd_phase_us", ic, " ")
    for (k in ic) if (abs($col[ic[k]]) > itd) itd = abs($col[ic[k]])
    ild = 0
    split("diff_ild_250_db diff_ild_500_db diff_ild_1000_db diff_ild_2000_db diff_ild_4000_db diff_ild_8000_db", lc, " ")
    for (k in lc) if (abs($col[lc[k]]) > ild) ild = abs($col[lc[k]])
}
NR == 1 { for (i = 1; i <= NF; i++) col[$i] = i; next }
'
