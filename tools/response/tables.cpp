#include "tables.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>

namespace response {

using namespace ulo_cues;

std::string fmt(double v, int decimals) {
    if (std::isnan(v)) return "nan";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    char b[64];
    std::snprintf(b, sizeof b, "%.*f", decimals, v);
    // No "-0": a value that rounds to zero prints as zero.
    if (b[0] == '-' && std::strspn(b + 1, "0.") == std::strlen(b + 1)) return b + 1;
    return b;
}

bool write_file(const std::string &path, const std::string &text, std::string &error) {
    FILE *f = std::fopen(path.c_str(), "w");
    if (!f) {
        error = "cannot write '" + path + "': " + std::strerror(errno);
        return false;
    }
    const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    if (std::fclose(f) != 0 || !ok) {
        error = "cannot write '" + path + "': " + std::strerror(errno);
        return false;
    }
    return true;
}

namespace {

void append_cues_header(std::string &h, const std::string &p) {
    h += "," + p + "itd_xcorr_us," + p + "itd_group_us," + p + "itd_phase_us";
    for (double f : kOctaveCentres) h += "," + p + "ild_" + fmt(f, 0) + "_db";
    h += "," + p + "iacc";
}

void append_cues(std::string &line, const cues &c) {
    line += "," + fmt(c.itd_xcorr_us, 1) + "," + fmt(c.itd_group_us, 1) + "," + fmt(c.itd_phase_us, 1);
    for (double v : c.ild_octave_db) line += "," + fmt(v, 2);
    line += "," + fmt(c.iacc, 3);
}

cues difference(const cues &a, const cues &b) {
    cues d;
    d.itd_xcorr_us = a.itd_xcorr_us - b.itd_xcorr_us;
    d.itd_group_us = a.itd_group_us - b.itd_group_us;
    d.itd_phase_us = a.itd_phase_us - b.itd_phase_us;
    for (int i = 0; i < kOctaveCount; ++i) d.ild_octave_db[i] = a.ild_octave_db[i] - b.ild_octave_db[i];
    for (int i = 0; i < kThirdCount; ++i) d.ild_third_db[i] = a.ild_third_db[i] - b.ild_third_db[i];
    d.iacc = a.iacc - b.iacc;
    d.early_far_db = a.early_far_db - b.early_far_db;
    d.fs4_peak_db = a.fs4_peak_db - b.fs4_peak_db;
    return d;
}

// The broadband gain of each ear, left and right.
double gain_left_db(const result_row &r) { return r.src.near_is_left ? r.c.gain_near_db : r.c.gain_far_db; }
double gain_right_db(const result_row &r) { return r.src.near_is_left ? r.c.gain_far_db : r.c.gain_near_db; }

// ---- summary.csv

std::string summary_header(bool any_ref) {
    std::string h = "source,azimuth_deg,near_ear";
    append_cues_header(h, "");
    h += ",gain_left_db,gain_right_db,early_far_db,fs4_peak_db,itd_xcorr_broadband_us,iacc_broadband,fs4_peak_re_max_db";
    if (any_ref) {
        h += ",ref_azimuth_deg,ref_elevation_deg";
        append_cues_header(h, "ref_");
        h += ",ref_early_far_db,ref_fs4_peak_db,ref_itd_xcorr_broadband_us,ref_iacc_broadband,ref_fs4_peak_re_max_db";
        append_cues_header(h, "diff_");
        h += ",ild_third_rms_db,level_offset_db,near_rms_db,near_worst_db,near_worst_hz,far_rms_db,far_worst_db,"
             "far_worst_hz,dip_db,dip_hz,ref_dip_db,ref_dip_hz";
    }
    return h + "\n";
}

// A row's reference columns: the head's direction and cues, the
// differences, and the ear spectra's figures.
void append_reference_columns(std::string &line, const result_row &r) {
    line += "," + fmt(r.ref.azimuth, 1) + "," + fmt(r.ref.elevation, 1);
    append_cues(line, r.rc);
    line += "," + fmt(r.rc.early_far_db, 1) + "," + fmt(r.rc.fs4_peak_db, 2) + "," +
            fmt(r.rc.itd_xcorr_broadband_us, 1) + "," + fmt(r.rc.iacc_broadband, 3) + "," +
            fmt(r.rc.fs4_peak_re_max_db, 2);
    append_cues(line, difference(r.c, r.rc));
    line += "," + fmt(ild_third_rms_difference(r.c, r.rc), 2);
    line += "," + fmt(r.dev.offset_db, 2);
    for (const ear_deviation *d : {&r.dev.near, &r.dev.far})
        line += "," + fmt(d->rms_db, 2) + "," + fmt(d->worst_db, 2) + "," + fmt(d->worst_hz, 0);
    line += "," + fmt(r.notch.depth_db, 2) + "," + fmt(r.notch.freq_hz, 0) + "," + fmt(r.ref_notch.depth_db, 2) +
            "," + fmt(r.ref_notch.freq_hz, 0);
}

std::string summary_line(const result_row &r, bool any_ref) {
    std::string line = r.src.name + "," + (r.src.azimuth ? fmt(*r.src.azimuth, 0) : "") + "," +
                       (r.src.near_is_left ? "left" : "right");
    append_cues(line, r.c);
    line += "," + fmt(gain_left_db(r), 3) + "," + fmt(gain_right_db(r), 3) + "," + fmt(r.c.early_far_db, 1) + "," +
            fmt(r.c.fs4_peak_db, 2) + "," + fmt(r.c.itd_xcorr_broadband_us, 1) + "," + fmt(r.c.iacc_broadband, 3) +
            "," + fmt(r.c.fs4_peak_re_max_db, 2);
    if (any_ref) {
        if (r.has_ref)
            append_reference_columns(line, r);
        else
            line += std::string(2 + 10 + 5 + 10 + 1 + 11, ',');
    }
    return line + "\n";
}

// summary.csv: one row per source, with the reference's figures and the
// differences where there is a reference.
std::string write_summary(const std::string &dir, const std::vector<result_row> &rows, bool any_ref) {
    std::string text = summary_header(any_ref);
    for (const auto &r : rows) text += summary_line(r, any_ref);
    std::string error;
    if (!write_file(dir + "summary.csv", text, error)) return error;
    return "";
}

// ---- ild_octave.csv, ild_third.csv

// The ILD per band, a column per source (and its reference).
std::string write_ild_tables(const std::string &dir, const std::vector<result_row> &rows) {
    std::string error;
    for (int third = 0; third < 2; ++third) {
        std::string text = "centre_hz";
        for (const auto &r : rows) text += "," + r.src.name + (r.has_ref ? "," + r.src.name + "_ref" : "");
        text += "\n";
        const int count = third ? kThirdCount : kOctaveCount;
        for (int b = 0; b < count; ++b) {
            text += fmt(third ? third_octave_centre(b) : kOctaveCentres[b], 1);
            for (const auto &r : rows) {
                text += "," + fmt(third ? r.c.ild_third_db[b] : r.c.ild_octave_db[b], 2);
                if (r.has_ref) text += "," + fmt(third ? r.rc.ild_third_db[b] : r.rc.ild_octave_db[b], 2);
            }
            text += "\n";
        }
        if (!write_file(dir + (third ? "ild_third.csv" : "ild_octave.csv"), text, error)) return error;
    }
    return "";
}

// ---- ir_SRC.csv, magnitude_SRC.csv

// A source's ear responses (and the reference's, zero past its end).
std::string impulse_responses_csv(const result_row &r, double fs) {
    std::string text = std::string("sample,time_ms,left,right") + (r.has_ref ? ",ref_left,ref_right" : "") + "\n";
    for (size_t i = 0; i < r.ears.left.size(); ++i) {
        char b[160];
        std::snprintf(b, sizeof b, "%zu,%.4f,%.9g,%.9g", i, 1e3 * static_cast<double>(i) / fs, r.ears.left[i],
                      r.ears.right[i]);
        text += b;
        if (r.has_ref) {
            const double l = i < r.ref.left.size() ? r.ref.left[i] : 0.0;
            const double rr = i < r.ref.right.size() ? r.ref.right[i] : 0.0;
            std::snprintf(b, sizeof b, ",%.9g,%.9g", l, rr);
            text += b;
        }
        text += "\n";
    }
    return text;
}

// A source's magnitude responses at res.freqs (the first res.window samples).
std::string magnitudes_csv(const result_row &r, const results &res) {
    const auto ml = magnitude_db(r.ears.left, res.window, res.fs, res.freqs);
    const auto mr = magnitude_db(r.ears.right, res.window, res.fs, res.freqs);
    std::vector<double> rl, rr;
    if (r.has_ref) {
        rl = magnitude_db(r.ref.left, res.window, res.fs, res.freqs);
        rr = magnitude_db(r.ref.right, res.window, res.fs, res.freqs);
    }
    std::string text = std::string("freq_hz,left_db,right_db") + (r.has_ref ? ",ref_left_db,ref_right_db" : "") + "\n";
    for (size_t i = 0; i < res.freqs.size(); ++i) {
        text += fmt(res.freqs[i], 2) + "," + fmt(ml[i], 3) + "," + fmt(mr[i], 3);
        if (r.has_ref) text += "," + fmt(rl[i], 3) + "," + fmt(rr[i], 3);
        text += "\n";
    }
    return text;
}

std::string write_responses(const std::string &dir, const results &res) {
    std::string error;
    for (const auto &r : res.rows) {
        if (!write_file(dir + "ir_" + r.src.name + ".csv", impulse_responses_csv(r, res.fs), error)) return error;
        if (!write_file(dir + "magnitude_" + r.src.name + ".csv", magnitudes_csv(r, res), error)) return error;
    }
    return "";
}

// ---- ear_spectra.csv, contrast.csv

// Each ear's third-octave levels less the source's level offset, beside
// the reference's.
std::string write_ear_spectra(const std::string &dir, const std::vector<result_row> &rows) {
    std::string text = "centre_hz";
    for (const auto &r : rows)
        if (r.has_ref)
            text += "," + r.src.name + "_near," + r.src.name + "_far," + r.src.name + "_ref_near," + r.src.name +
                    "_ref_far";
    text += "\n";
    for (int b = kSpectralFirstBand; b < kThirdCount; ++b) {
        text += fmt(third_octave_centre(b), 1);
        for (const auto &r : rows) {
            if (!r.has_ref) continue;
            for (int e = 0; e < 2; ++e) text += "," + fmt(r.levels[e][static_cast<size_t>(b)] - r.dev.offset_db, 2);
            for (int e = 0; e < 2; ++e) text += "," + fmt(r.ref_levels[e][static_cast<size_t>(b)], 2);
        }
        text += "\n";
    }
    std::string error;
    if (!write_file(dir + "ear_spectra.csv", text, error)) return error;
    return "";
}

std::string write_contrast(const std::string &dir, const front_back &fb) {
    std::string text = "centre_hz,measured_db,ref_db\n";
    for (size_t i = 0; i < fb.contrast.size(); ++i)
        text += fmt(third_octave_centre(kContrastFirstBand + static_cast<int>(i)), 1) + "," + fmt(fb.contrast[i], 2) +
                "," + fmt(fb.ref_contrast[i], 2) + "\n";
    std::string error;
    if (!write_file(dir + "contrast.csv", text, error)) return error;
    return "";
}

// ---- standard output

// The summary line's columns for one set of cues.
std::string cue_columns(const cues &c, bool with_levels) {
    char b[256];
    std::string s;
    std::snprintf(b, sizeof b, "%6s %6s %6s ", fmt(c.itd_xcorr_us, 0).c_str(), fmt(c.itd_group_us, 0).c_str(),
                  fmt(c.itd_phase_us, 0).c_str());
    s += b;
    for (double v : c.ild_octave_db) {
        std::snprintf(b, sizeof b, "%5s ", fmt(v, 1).c_str());
        s += b;
    }
    std::snprintf(b, sizeof b, "%5s", fmt(c.iacc, 2).c_str());
    s += b;
    if (with_levels) {
        std::snprintf(b, sizeof b, " %6s %6s", fmt(c.early_far_db, 1).c_str(), fmt(c.fs4_peak_db, 1).c_str());
        s += b;
    }
    return s;
}

void print_heading(const options &o, const std::string &config, double level_dbfs, const reference_head *head) {
    const double elevation = o.elevation ? *o.elevation : 0.0;
    std::printf("%s: %s; impulse at %s dBFS; cues from the first %s ms%s\n", kProgram, config.c_str(),
                fmt(level_dbfs, 0).c_str(), fmt(o.window_ms, 0).c_str(),
                head ? (", reference " + o.reference + " at elevation " + fmt(elevation, 0)).c_str() : "");
    std::printf("%-4s %5s %6s %6s %6s %5s %5s %5s %5s %5s %5s %5s %6s %6s %7s %7s", "src", "az", "xcorr", "group",
                "phase", "250", "500", "1k", "2k", "4k", "8k", "IACC", "early", "fs/4", "gain_L", "gain_R");
    if (head)
        std::printf(" | ref %6s %6s %6s %5s %5s %5s %5s %5s %5s %5s | diff %6s %6s %6s %5s %5s %5s %5s %5s %5s %5s %6s",
                    "xcorr", "group", "phase", "250", "500", "1k", "2k", "4k", "8k", "IACC", "xcorr", "group", "phase",
                    "250", "500", "1k", "2k", "4k", "8k", "IACC", "ild3rms");
    std::printf("\n");
}

void print_source(const result_row &r) {
    std::printf("%-4s %5s %s %7s %7s", r.src.name.c_str(), r.src.azimuth ? fmt(*r.src.azimuth, 0).c_str() : "-",
                cue_columns(r.c, true).c_str(), fmt(gain_left_db(r), 2).c_str(), fmt(gain_right_db(r), 2).c_str());
    if (r.has_ref)
        std::printf(" | ref %s | diff %s %6s", cue_columns(r.rc, false).c_str(),
                    cue_columns(difference(r.c, r.rc), false).c_str(),
                    fmt(ild_third_rms_difference(r.c, r.rc), 2).c_str());
    std::printf("\n");
}

// Each ear's spectrum against the reference, and the front/back contrast.
void print_ear_spectra(const options &o, const std::vector<result_row> &rows, const front_back &fb) {
    std::printf("ear spectra against %s, third octaves 315 Hz-10 kHz after one level offset per source"
                " (dB: rms, worst band at Hz); notch 9-10.5 kHz below the 5-8 kHz mean (dB at Hz):\n",
                std::filesystem::path(o.reference).stem().string().c_str());
    for (const auto &r : rows) {
        if (!r.has_ref) continue;
        std::printf("%-4s offset %6s  near %5s (%6s at %5s)  far %5s (%6s at %5s)  notch %5s at %5s, ref %5s at %5s\n",
                    r.src.name.c_str(), fmt(r.dev.offset_db, 1).c_str(), fmt(r.dev.near.rms_db, 2).c_str(),
                    fmt(r.dev.near.worst_db, 1).c_str(), fmt(r.dev.near.worst_hz, 0).c_str(),
                    fmt(r.dev.far.rms_db, 2).c_str(), fmt(r.dev.far.worst_db, 1).c_str(),
                    fmt(r.dev.far.worst_hz, 0).c_str(), fmt(r.notch.depth_db, 1).c_str(),
                    fmt(r.notch.freq_hz, 0).c_str(), fmt(r.ref_notch.depth_db, 1).c_str(),
                    fmt(r.ref_notch.freq_hz, 0).c_str());
    }
    if (fb.front && fb.rear)
        std::printf("front/back contrast (%s minus %s, near ear, 3.15-10 kHz, mean removed): %s %% kept\n",
                    fb.rear->src.name.c_str(), fb.front->src.name.c_str(), fmt(fb.kept_percent, 1).c_str());
}

}  // namespace

std::string write_tables(const std::string &dir, const results &res, bool has_head, const front_back &fb) {
    if (std::string e = write_summary(dir, res.rows, has_head); !e.empty()) return e;
    if (std::string e = write_ild_tables(dir, res.rows); !e.empty()) return e;
    if (std::string e = write_responses(dir, res); !e.empty()) return e;
    if (!has_head) return "";
    if (std::string e = write_ear_spectra(dir, res.rows); !e.empty()) return e;
    if (fb.front && fb.rear) return write_contrast(dir, fb);
    return "";
}

void print_table(const options &o, const std::string &config, const results &res, const reference_head *head,
                 const front_back &fb) {
    print_heading(o, config, res.level_dbfs, head);
    for (const auto &r : res.rows) print_source(r);
    std::printf("(ITD in us, > 0: near ear leads; ILD in dB, > 0: near ear louder; early and fs/4 in dB; gains in dB)\n");
    if (head) print_ear_spectra(o, res.rows, fb);
    std::fflush(stdout);
}

}  // namespace response
