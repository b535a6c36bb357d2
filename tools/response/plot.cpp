/*
 * Turns a run's results into one picture: it gathers titles, names, the reference's level shift
 * and each source's scale into a report_input and hands that to draw_report. report_of does the
 * gathering and plot_report maps the drawing's status to a notice or an error text. The
 * reference's name and shift are settled before the loop over the sources, because the panel
 * titles and scales are built from them.
 */
#include "plot.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <filesystem>

#include "report.h"
#include "tables.h"

namespace response {

using namespace ulo_cues;

namespace {

// The report's name for the reference: its file's stem, "KEMAR" for any
// KEMAR file.
std::string reference_name_of(const std::string &path) {
    std::string name = std::filesystem::path(path).stem().string();
    std::string lower = name;
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // a plain char can hold in a UTF-8 path.
    for (char &ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (lower.find("kemar") != std::string::npos) name = "KEMAR";
    return name;
}

// The reference's level is arbitrary: one shift for all its sources
// brings its near ear to the measured near ear's mean level from
// 200 Hz to 10 kHz.
double reference_shift_db(const results &res) {
    double shift_sum = 0.0;
    int shift_count = 0;
    for (const auto &r : res.rows) {
        if (!r.has_ref) continue;
        // Both pairs use the source's near_is_left, so the same side of the head is compared even
        // where the reference is louder at the other ear.
        const pair_view p = near_far(r.ears.left, r.ears.right, r.src.near_is_left);
        const pair_view q = near_far(r.ref.left, r.ref.right, r.src.near_is_left);
        const auto a = magnitude_db(p.near, res.window, res.fs, res.freqs);
        const auto b = magnitude_db(q.near, res.window, res.fs, res.freqs);
        for (size_t i = 0; i < res.freqs.size(); ++i) {
            // A bin counts only when both curves are finite there: a single silent bin at minus
            // infinity dB would otherwise spoil the whole mean.
            if (res.freqs[i] < 200.0 || res.freqs[i] > 10000.0 || !std::isfinite(a[i]) || !std::isfinite(b[i]))
                continue;
            // Each bin of each source weighs the same. A measured -20 dB against a reference at
            // -26 dB adds +6, so a positive shift raises the reference.
            shift_sum += a[i] - b[i];
            ++shift_count;
        }
    }
    // Without a usable bin the shift is 0, which the report draws as an unmoved reference.
    return shift_count ? shift_sum / shift_count : 0.0;
}

// The top of a source's magnitude panel: 3 dB above its highest level
// (the reference's shifted), rounded up to 5 dB.
double panel_top_db(const result_row &r, const results &res, double reference_shift) {
    double top = -1e300;
    auto take = [&](const std::vector<double> &h, double add) {
        for (double v : magnitude_db(h, res.window, res.fs, res.freqs))
            if (std::isfinite(v)) top = std::max(top, v + add);
    };
    take(r.ears.left, 0.0);
    take(r.ears.right, 0.0);
    if (r.has_ref) {
        take(r.ref.left, reference_shift);
        take(r.ref.right, reference_shift);
    }
    // With a highest level of 1.2 dB, 4.2 / 5 rounds up to 1 and the top is 5 dB. When no level is
    // finite the starting value is still in place and the top is 10 dB.
    return top > -1e300 ? 5.0 * std::ceil((top + 3.0) / 5.0) : 10.0;
}

// A source's magnitude panel title: its name, direction and time cues,
// and the reference's on a second line.
std::string panel_title(const result_row &r, const std::string &reference_name) {
    std::string title = r.src.name;
    if (r.src.azimuth) title += " (" + fmt(*r.src.azimuth, 0) + "°)";
    title += ": ITD " + fmt(r.c.itd_xcorr_us, 0) + " / " + fmt(r.c.itd_group_us, 0) + " / " +
             fmt(r.c.itd_phase_us, 0) + " µs, IACC " + fmt(r.c.iacc, 2);
    if (r.has_ref)
        title += "\n" + reference_name + ": " + fmt(r.rc.itd_xcorr_us, 0) + " / " + fmt(r.rc.itd_group_us, 0) +
                 " / " + fmt(r.rc.itd_phase_us, 0) + " µs, IACC " + fmt(r.rc.iacc, 2);
    return title;
}

report_input report_of(const options &o, const std::string &config, bool has_head, const results &res,
                       const front_back &fb) {
    report_input ri;
    ri.dir = o.out_dir;
    ri.title = std::string(kProgram) + ": " + config +
               (has_head ? ", against " + std::filesystem::path(o.reference).stem().string() : "") + "; the first " +
               fmt(o.window_ms, 0) + " ms of each response";
    ri.fs = res.fs;
    ri.has_reference = has_head;
    if (has_head) ri.reference_name = reference_name_of(o.reference);
    ri.reference_shift_db = reference_shift_db(res);
    // A missing front or rear source leaves its name empty; the report drops the spectra row only
    // when both are empty.
    if (fb.front) ri.spectra_front = fb.front->src.name;
    if (fb.rear) ri.spectra_rear = fb.rear->src.name;
    ri.contrast_kept_percent = fb.kept_percent;
    for (const auto &r : res.rows) {
        // Positive azimuths lie to the left. A source straight ahead or without an azimuth does
        // not count as left.
        const bool left_side = r.src.azimuth && *r.src.azimuth > 0.0;
        ri.sources.push_back({r.src.name, panel_title(r, ri.reference_name), r.has_ref, left_side,
                              panel_top_db(r, res, ri.reference_shift_db)});
    }
    return ri;
}

}  // namespace

std::string plot_report(const options &o, const std::string &config, bool has_head, const results &res,
                        const front_back &fb) {
    std::string why;
    const report_status st = draw_report(report_of(o, config, has_head, res, fb), why);
    if (st == report_status::no_gnuplot)
        std::fprintf(stderr,
                     "%s: gnuplot is not installed, so there is no report.png (install gnuplot-nox); the CSV files "
                     "are written\n",
                     kProgram);
    else if (st == report_status::failed)
        return "gnuplot could not draw the report: " + why;
    return "";
}

}  // namespace response
