// The outputs: the fragment the library includes, and the response report.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "common/file_output.h"
#include "hrtf_gen.h"

namespace hrtf_gen {

namespace {

// The ears' spectral figures of fitted arrays against the head: each ear's
// third-octave deviation after one level offset (rms, worst band), and for
// a rear pair the contrast kept against the front pair and the near ear's
// notch over 9-10.5 kHz below its 5-8 kHz mean.
struct SpectralFigures {
    double rms[2] = {}, worst[2] = {}, worst_hz[2] = {};
    double contrast_kept = 0.0, notch_db = 0.0;
};

// Each ear's third-octave levels against the head's after the one offset
// (the mean over both ears): rms and worst band.
void ear_deviations(const EarSpectra &fit, const EarSpectra &head, const std::vector<double> &centres,
                    SpectralFigures &out) {
    const size_t nb = centres.size();
    std::vector<double> d(2 * nb);
    double mean = 0.0;
    for (int e = 0; e < 2; ++e)
        for (size_t b = 0; b < nb; ++b) {
            d[e * nb + b] = band_level_db(fit, e, centres[b]) - band_level_db(head, e, centres[b]);
            mean += d[e * nb + b] / static_cast<double>(2 * nb);
        }
    for (int e = 0; e < 2; ++e) {
        double ss = 0.0;
        for (size_t b = 0; b < nb; ++b) {
            const double r = d[e * nb + b] - mean;
            ss += r * r;
            if (std::fabs(r) > std::fabs(out.worst[e])) { out.worst[e] = r; out.worst_hz[e] = centres[b]; }
        }
        out.rms[e] = std::sqrt(ss / static_cast<double>(nb));
    }
}

// The near ear's contrast against the front pair, mean removed from
// kContrastLow up, as the share of the head's contrast it keeps (%).
double contrast_kept(const EarSpectra &fit, const EarSpectra &head, const EarSpectra &fit_front,
                     const EarSpectra &head_front, const std::vector<double> &centres) {
    std::vector<double> cm, ch;
    double mm = 0.0, mh = 0.0;
    for (double fc : centres) {
        if (fc < kContrastLow * 0.99) continue;
        cm.push_back(band_level_db(fit, 0, fc) - band_level_db(fit_front, 0, fc));
        ch.push_back(band_level_db(head, 0, fc) - band_level_db(head_front, 0, fc));
        mm += cm.back();
        mh += ch.back();
    }
    double se = 0.0, sh = 0.0;
    for (size_t k = 0; k < cm.size(); ++k) {
        const double a = cm[k] - mm / cm.size(), b = ch[k] - mh / ch.size();
        se += (a - b) * (a - b);
        sh += b * b;
    }
    return 100.0 * (1.0 - std::sqrt(se / sh));
}

// The near ear's lowest level over 9-10.5 kHz below its 5-8 kHz mean, dB.
double notch_depth_db(const EarSpectra &fit) {
    const double mid = band_energy(fit, 0, 5000.0, 8000.0) / 3000.0;
    double low = 1e300;
    for (double f = 9000.0; f <= 10500.0 + 1e-9; f += 5.0) low = std::min(low, std::norm(fit.at(0, f)));
    return 10.0 * xm::log10(mid / low);
}

SpectralFigures spectral_figures(const EarSpectra &fit, const EarSpectra &head, const EarSpectra *fit_front,
                                 const EarSpectra *head_front) {
    SpectralFigures out;
    const std::vector<double> centres = ear_band_centres();
    ear_deviations(fit, head, centres, out);
    if (fit_front && head_front) {
        out.contrast_kept = contrast_kept(fit, head, *fit_front, *head_front, centres);
        out.notch_db = notch_depth_db(fit);
    }
    return out;
}

// The fragment's opening comment, with the advances chosen.
void write_table_header(FILE *out, const double (&chosen_advance)[2][2][2]) {
    std::fprintf(out,
                 "// coef_hrtf_arrays.inc - the binaural shuffler arrays, written by tools/hrtf_gen\n"
                 "// from the MIT Media Lab KEMAR measurements (Bill Gardner and Keith Martin,\n"
                 "// MIT_KEMAR_normal_pinna.sofa as shipped with libmysofa). Do not edit: rerun\n"
                 "// the generator. Signed Q15; element j acts with a delay of 2j samples.\n"
                 "// Arrays per mode: front sum, front difference, rear sum, rear difference.\n"
                 "// Measured responses advanced by (samples at 44100 Hz), front / rear:\n");
    for (int ri = 0; ri < 2; ++ri)
        for (int mode = 0; mode < 2; ++mode)
            std::fprintf(out, "//   %s mode %d: %.4f / %.4f\n", kRates[ri].tag, mode,
                         chosen_advance[ri][mode][0], chosen_advance[ri][mode][1]);
}

// One mode's four arrays as a constexpr array, eight elements a line.
void write_mode_arrays(FILE *out, const std::vector<int> (&arrays)[4], int ri, int mode) {
    std::fprintf(out, "\nconstexpr int16_t kHrtf%sMode%d[4][%s] = {\n", kRates[ri].tag, mode,
                 ri == 0 ? "kHrtfLen44k" : "kHrtfLen48k");
    for (int a = 0; a < 4; ++a) {
        std::fprintf(out, "    {  // %s\n", kArrayNames[a]);
        const auto &c = arrays[a];
        for (size_t j = 0; j < c.size(); ++j) {
            if (j % 8 == 0) std::fprintf(out, "        ");
            std::fprintf(out, "%d,", c[j]);
            std::fprintf(out, (j % 8 == 7 || j + 1 == c.size()) ? "\n" : " ");
        }
        std::fprintf(out, "    },\n");
    }
    std::fprintf(out, "};\n");
}

// The cue table's heading.
void write_cue_heading(FILE *rep) {
    std::fprintf(rep,
                 "Cues of the fitted arrays (near ear = sum - difference, far ear = sum + difference)\n"
                 "against the measured head they were derived from. ITD in us (far ear later),\n"
                 "ILD near over far in dB.\n\n"
                 "| rate, mode, pair | ITD xcorr / xcorr < 2 kHz / mean group delay 300-1500 / slope 300-1500 / phase 150-600 |"
                 " ILD 250 / 500 / 1k / 2k / 4k / 8k | third-octave ILD rms diff | IACC / IACC < 2 kHz |"
                 " early far ear (dB) | fs/4 peak (dB) | near / far ear third octaves against the head, rms (worst) |"
                 " contrast kept (%%) | notch (dB) |\n|---|---|---|---|---|---|---|---|---|---|\n");
}

// One row of the cue table: the cues `c` (the third-octave ILDs against the
// head's `ref`) and, for fitted arrays, their spectral figures (the
// contrast and the notch for the rear pair).
void write_cue_row(FILE *rep, const char *label, const Cues &c, const Cues &ref, const SpectralFigures *sf,
                   int pair) {
    double rms = 0.0;
    for (int b = 0; b < 17; ++b) rms += (c.ild_third[b] - ref.ild_third[b]) * (c.ild_third[b] - ref.ild_third[b]);
    std::fprintf(rep,
                 "| %s | %.0f / %.0f / %.0f / %.0f / %.0f | %.1f / %.1f / %.1f / %.1f / %.1f / %.1f | %.2f |"
                 " %.2f / %.2f | %.1f | %.1f |",
                 label, c.itd_xcorr, c.itd_xcorr_lp, c.itd_group, c.itd_slope, c.itd_phase, c.ild_oct[0],
                 c.ild_oct[1], c.ild_oct[2], c.ild_oct[3], c.ild_oct[4], c.ild_oct[5], std::sqrt(rms / 17),
                 c.iacc, c.iacc_lp, c.early_far, c.fs4_peak);
    if (sf && pair == 1)
        std::fprintf(rep, " %.2f (%+.1f at %.0f) / %.2f (%+.1f at %.0f) | %.0f | %.1f |\n", sf->rms[0],
                     sf->worst[0], sf->worst_hz[0], sf->rms[1], sf->worst[1], sf->worst_hz[1],
                     sf->contrast_kept, sf->notch_db);
    else if (sf)
        std::fprintf(rep, " %.2f (%+.1f at %.0f) / %.2f (%+.1f at %.0f) | | |\n", sf->rms[0],
                     sf->worst[0], sf->worst_hz[0], sf->rms[1], sf->worst[1], sf->worst_hz[1]);
    else
        std::fprintf(rep, " | | |\n");
}

// The rows of one mode and pair: the head's, then the fitted arrays' at
// each rate.
void write_cue_rows(FILE *rep, const Ears (&ears)[2][2], const std::vector<int> (&result)[2][2][4], int mode,
                    int pair) {
    const HeadEars head(&ears[mode][pair]);
    const Cues ref = measure(head);
    char label[96];
    std::snprintf(label, sizeof label, "KEMAR %g deg, elevation %g", kAzimuth[pair], kElevation);
    write_cue_row(rep, label, ref, ref, nullptr, pair);
    for (int ri = 0; ri < 2; ++ri) {
        const TableEars t(result[ri][mode][2 * pair], result[ri][mode][2 * pair + 1], kRates[ri]);
        std::snprintf(label, sizeof label, "%s mode %d %s", kRates[ri].tag, mode, pair == 0 ? "front" : "rear");
        const TableEars tf(result[ri][mode][0], result[ri][mode][1], kRates[ri]);
        const HeadEars hf(&ears[mode][0]);
        const SpectralFigures sf = spectral_figures(t, head, pair == 1 ? &tf : nullptr, &hf);
        write_cue_row(rep, label, measure(t), ref, &sf, pair);
    }
}

// The peak gain of every array as a filter, with its cap where one is held.
void write_peak_gains(FILE *rep, const std::vector<int> (&result)[2][2][4]) {
    std::fprintf(rep,
                 "\nPeak gain of each array as a filter (dB, over all frequencies; the cap where one "
                 "is held):\n\n| rate, mode | front sum | front difference | rear sum | rear difference |\n"
                 "|---|---|---|---|---|\n");
    for (int ri = 0; ri < 2; ++ri)
        for (int mode = 0; mode < 2; ++mode) {
            std::fprintf(rep, "| %s mode %d |", kRates[ri].tag, mode);
            for (int a = 0; a < 4; ++a) {
                const double cap = kPeakGainDb[ri][mode][a];
                std::fprintf(rep, " %+.2f", branch_peak_db(result[ri][mode][a], kRates[ri]));
                if (cap > 0.0) std::fprintf(rep, " (cap %+.2f)", cap);
                std::fprintf(rep, " |");
            }
            std::fprintf(rep, "\n");
        }
}

// A text written in memory with the report's fprintf calls, then put down
// as the whole of its file.
struct text_file {
    char *buf = nullptr;
    size_t size = 0;
    FILE *f = open_memstream(&buf, &size);
    ~text_file() {
        if (f) std::fclose(f);
        std::free(buf);
    }
    // Writes the file; false after saying why on standard error.
    bool finish(const char *path) {
        std::string why = !f ? std::strerror(ENOMEM) : "";  // open_memstream fails only so
        if (f) {
            const bool ok = std::fclose(f) == 0;
            f = nullptr;
            if (!ok) why = std::strerror(errno);
            else why = ulo_front::write_whole_file(path, std::string_view(buf, size));
        }
        if (why.empty()) return true;
        std::fprintf(stderr, "hrtf_gen: cannot write %s: %s\n", path, why.c_str());
        return false;
    }
};

}  // namespace

bool write_table(const char *path, const std::vector<int> (&result)[2][2][4], const double (&chosen_advance)[2][2][2]) {
    text_file out;
    if (!out.f) return out.finish(path);
    write_table_header(out.f, chosen_advance);
    for (int ri = 0; ri < 2; ++ri)
        for (int mode = 1; mode >= 0; --mode) write_mode_arrays(out.f, result[ri][mode], ri, mode);
    return out.finish(path);
}

bool write_report(const char *path, const Ears (&ears)[2][2], const std::vector<int> (&result)[2][2][4]) {
    text_file rep;
    if (!rep.f) return rep.finish(path);
    write_cue_heading(rep.f);
    for (int mode = 0; mode < 2; ++mode)
        for (int pair = 0; pair < 2; ++pair) write_cue_rows(rep.f, ears, result, mode, pair);
    write_peak_gains(rep.f, result);
    return rep.finish(path);
}

}  // namespace hrtf_gen
