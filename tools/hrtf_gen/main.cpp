// hrtf_gen - derives the binaural shuffler arrays of the coefficient table
// from the MIT KEMAR head-related impulse responses (libmysofa's
// MIT_KEMAR_normal_pinna.sofa, 44100 Hz, 512 samples) and writes them as a
// C++ fragment that src/mode/coef_table.cpp includes.
//
//   hrtf_gen <kemar.sofa> <out.inc> [<response-report.md>]
//   hrtf_gen --cues <table.inc> <out.csv>
//
// The second form writes the cues of a written table as orbisphonic-response
// measures them (table_cues.h): the figures of the tools' one cue meter.
//
// The steps of the derivation are described in hrtf_gen.h.
#include <mysofa.h>

#include <cstdio>
#include <string>
#include <memory>
#include <utility>
#include <vector>

#include "hrtf_gen.h"
#include "table_cues.h"

using namespace hrtf_gen;

namespace {

// Loads the data set and its rate; false after a message.
bool load_kemar(const char *path, Kemar &k) {
    int err = 0;
    k.h = mysofa_load(path, &err);
    if (!k.h || err != MYSOFA_OK) {
        std::fprintf(stderr, "hrtf_gen: cannot load %s (error %d)\n", path, err);
        return false;
    }
    k.fs = k.h->DataSamplingRate.values[0];
    return true;
}

// The alignment (advances of the measured responses, samples at the data's
// rate `fs`): coarse steps of two samples from -40 to +10, which the first
// program alone ranks, then steps of 1/8 sample within two samples of the
// best, each with both programs.
PairFit align_pair(const PairProblem &p, double fs) {
    PairFit best;
    auto consider = [&](double adv) {
        PairFit f = fit_pair_at(p, adv, best.ok ? best.gain : 1.0);
        if (f.ok && f.cost < best.cost) best = std::move(f);
    };
    double coarse_cost = 1e300, centre = 0.0;
    for (int s = -40; s <= 10; s += 2) {
        const double c = fit_pair_at(p, s / fs, 1.0, true).cost;
        if (c < coarse_cost) { coarse_cost = c; centre = s; }
    }
    for (int s = -16; s <= 16; ++s) consider((centre + s / 8.0) / fs);
    return best;
}

// The polish of an aligned pair against the head's cues; the rear pair also
// against the front pair of its rate and mode, fitted and rounded first
// (`mode_arrays`).
void polish_pair(const PairProblem &p, PairFit &best, const Ears (&ears)[2][2],
                 const std::vector<int> (&mode_arrays)[4], int ri, int mode, int pair) {
    const HeadEars head(&ears[mode][pair]);
    const Cues ref = measure(head);
    // Broadband correlation lag: the head's for the front pair; for the rear
    // pair, where the head's broadband correlation is weak, the lag of its
    // correlation below 2 kHz.
    const double lag = (pair == 0 ? ref.itd_xcorr : ref.itd_xcorr_lp) * 1e-6;
    SpectralTarget st;
    st.weights = &kSpectral[ri];
    st.head = &head;
    const HeadEars head_front(&ears[mode][0]);
    std::unique_ptr<TableEars> fitted_front;
    if (pair == 1) {
        fitted_front = std::make_unique<TableEars>(mode_arrays[0], mode_arrays[1], kRates[ri]);
        st.head_front = &head_front;
        st.fitted_front = fitted_front.get();
        st.notch_db = kNotchDb[ri];
    }
    polish(p, best, ref, head, lag, pair == 0 ? 30e-6 : 50e-6, st, pair, &kPeakGainDb[ri][mode][2 * pair]);
}

// Fits, polishes and rounds one pair into `mode_arrays` and records its
// advance (samples at the data's rate); false after a message.
bool fit_pair(const Kemar &k, const Ears (&ears)[2][2], int ri, int mode, int pair,
              std::vector<int> (&mode_arrays)[4], double &advance) {
    const RateInfo &r = kRates[ri];
    const PairProblem p(r, kFacts[ri][mode][2 * pair], kFacts[ri][mode][2 * pair + 1],
                        (ri == 1 && pair == 0) ? kSharedLast[mode] : -1, ears[mode][pair]);
    PairFit best = align_pair(p, k.fs);
    if (best.ok) polish_pair(p, best, ears, mode_arrays, ri, mode, pair);
    std::vector<int> arrays[2];
    if (!best.ok || !round_pair(p, best, arrays)) {
        std::fprintf(stderr, "hrtf_gen: no fit for %s mode %d pair %d\n", r.tag, mode, pair);
        return false;
    }
    advance = best.advance * k.fs;
    mode_arrays[2 * pair] = arrays[0];
    mode_arrays[2 * pair + 1] = arrays[1];
    return true;
}

// Every fact of one mode's four arrays, and each held peak gain: the
// rounding may lift it by a hair, not more. Prints what fails.
bool check_mode(const std::vector<int> (&mode_arrays)[4], int ri, int mode) {
    const RateInfo &r = kRates[ri];
    bool ok = true;
    for (int a = 0; a < 4; ++a) {
        char name[64];
        std::snprintf(name, sizeof name, "%s mode %d %s", r.tag, mode, kArrayNames[a]);
        ok = check_array(mode_arrays[a], r, kFacts[ri][mode][a], name) && ok;
        const double cap = kPeakGainDb[ri][mode][a], peak = branch_peak_db(mode_arrays[a], r);
        if (cap > 0.0 && peak > cap + 0.05) {
            std::fprintf(stderr, "hrtf_gen: %s: peak gain %.2f dB above its cap %.2f dB\n", name, peak, cap);
            ok = false;
        }
    }
    return ok;
}

// The 48000 Hz front arrays share elements 0 .. kSharedLast[mode] and
// differ at the next. Prints what fails.
bool check_shared_front(const std::vector<int> (&mode_arrays)[4], int mode) {
    const auto &s = mode_arrays[0], &d = mode_arrays[1];
    const int sl = kSharedLast[mode];
    bool ok = true;
    for (int j = 0; j <= sl; ++j)
        if (s[static_cast<size_t>(j)] != d[static_cast<size_t>(j)]) {
            std::fprintf(stderr, "hrtf_gen: 48k mode %d front arrays differ at %d\n", mode, j);
            ok = false;
        }
    if (s[static_cast<size_t>(sl + 1)] == d[static_cast<size_t>(sl + 1)]) {
        std::fprintf(stderr, "hrtf_gen: 48k mode %d front arrays agree at %d\n", mode, sl + 1);
        ok = false;
    }
    return ok;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc == 4 && std::string(argv[1]) == "--cues") return hrtf_gen::write_table_cues(argv[2], argv[3]);
    if (argc != 3 && argc != 4) {
        std::fprintf(stderr, "usage: hrtf_gen <kemar.sofa> <out.inc> [<response-report.md>]\n");
        return 2;
    }
    Kemar k;
    if (!load_kemar(argv[1], k)) return 1;

    std::vector<int> result[2][2][4];  // [rate][mode][array]
    Ears ears[2][2];                   // [mode][pair]
    double chosen_advance[2][2][2] = {};
    bool all_ok = true;

    build_ears(k, ears);
    for (int ri = 0; ri < 2; ++ri)
        for (int mode = 0; mode < 2; ++mode) {
            for (int pair = 0; pair < 2; ++pair)
                if (!fit_pair(k, ears, ri, mode, pair, result[ri][mode], chosen_advance[ri][mode][pair])) return 1;
            all_ok = check_mode(result[ri][mode], ri, mode) && all_ok;
            if (ri == 1) all_ok = check_shared_front(result[ri][mode], mode) && all_ok;
        }
    if (!all_ok) {
        mysofa_free(k.h);
        return 1;
    }

    const bool written = write_table(argv[2], result, chosen_advance) && (argc != 4 || write_report(argv[3], ears, result));
    mysofa_free(k.h);
    return written ? 0 : 1;
}
