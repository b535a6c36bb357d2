// orbisphonic-response: measures the effect as a listener's ears receive
// it. See --help.
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "channels.h"
#include "common/cues/cues.h"
#include "fields.h"
#include "measure.h"
#include "presets.h"
#include "record.h"
#include "record_check.h"
#include "reference.h"
#include "report.h"
#include "set_option.h"
#include "ulo_vs.h"

namespace {

using namespace response;
using namespace ulo_cues;

constexpr const char *kProgram = "orbisphonic-response";

struct options {
    uint32_t layout = 0x3;              // the effect's mask
    std::string layout_name = "stereo";  // the --layout name
    int32_t rate = 48000;
    int32_t mode = 0;
    std::string preset;
    std::optional<int32_t> strategy;
    std::vector<ulo_front::field_setting> sets;
    std::vector<std::string> set_texts;
    std::string reference;
    std::optional<double> elevation;
    double window_ms = 20.0;
    double length_ms = 500.0;
    double level_dbfs = -18.0;
    bool plot = true;
    std::string out_dir;
    bool help = false, version = false;
};

std::string help_text() {
    std::string names;
    for (const auto &pr : ulo_front::presets())
        names += std::string("                       ") + pr.name + ": " + pr.summary + "\n";
    return std::string("Usage: ") + kProgram + R"( -o DIR [options]

Measures the effect as a listener's ears receive it: each input channel in
turn carries one impulse, both outputs (left and right ear) are recorded,
and for every channel (virtual source) the tool reports the ear impulse
responses, their magnitude responses and the binaural cues:

  ITD   interaural time difference in microseconds, three ways: the lag of
        the largest |cross-correlation| within +-1 ms of the responses
        low-passed at 1.5 kHz (xcorr); the group delay of the interaural
        transfer function far/near from 300 to 1500 Hz, least-squares slope
        of its phase (group); its phase delay from 150 to 600 Hz, phase
        unwrapped from 0 Hz, median over the band (phase)
  ILD   interaural level difference in octave bands 250 Hz to 8 kHz, dB (and
        third-octave bands 250 Hz to 10 kHz in ild_third.csv)
  IACC  largest |normalised cross-correlation| within +-1 ms, below 1.5 kHz
        (the broadband ITD and IACC are in summary.csv too)
  gain  energy of each ear's whole response, dB re the input impulse
  early the far ear's energy before the near ear's onset (first sample at
        -20 dB re its peak), dB re the far ear's energy in the window
  fs/4  the near ear's highest level within a third of an octave of fs/4,
        dB re its mean level from 2 to 8 kHz

With --reference, also each ear's spectrum against the head's: the
third-octave levels from 315 Hz to 10 kHz less one level offset per source
(the mean difference over both ears), as rms and worst band per ear; the
near ear's notch (its lowest level over 9-10.5 kHz below its 5-8 kHz mean);
and, with a front and a rear source, the front/back contrast kept: the near
ear's level at 110 minus at 30 degrees over 3.15-10 kHz, mean removed, as
100 (1 - rms(measured - reference) / rms(reference)) per cent.

Signs: ITD > 0 when the near ear leads, ILD > 0 when the near ear is
louder. The near ear is the left one for sources on the left (FL, BL, SL),
the right one for sources on the right, and the left one for the centre,
LFE and back centre. All figures but the gain come from the first 20 ms
(--window).

The impulse is -18 dBFS (its height a multiple of 256, as the effect reads
the top 24 bits); where an output reaches the effect's 24-bit limit the
measurement is repeated 12 dB lower, and the level used is reported.

Options:
  -o, --output DIR     folder for the results (made if missing)
  --layout NAME        input layout (default stereo), in ffmpeg's names; a side
                       pair plays the rear pair where there is no back pair:
                       )" +
           ulo_front::named_layout_list() + R"(
  --rate HZ            44100 or 48000 (default 48000)
  --strategy S         headphone, speaker (stereo input only) or bypass
  --mode 0|1           effect mode (default 0)
  --preset NAME        fill every setting from a preset (default: the one
                       that suits the strategy):
)" + names + R"(  --set FIELD=V0[,V1]  set a per-mode field for mode 0 and mode 1 (one value
                       sets both); fields: )" +
           ulo_front::per_mode_field_help(43, 23, 79) + R"(
  --set override=N     0 none, 1 no ambience, 2 no binaural filter, 3 neither,
                       4 pass-through (stereo input only)
  --reference FILE     a SOFA file of a measured head (for example
                       /usr/share/libmysofa/MIT_KEMAR_normal_pinna.sofa): the
                       same figures for it at the virtual loudspeakers'
                       directions (front +-30, rear +-110, centre 0 degrees),
                       side by side with the differences
  --elevation DEG      elevation of those directions (default 0, where the
                       binaural arrays of both modes were derived)
  --window MS          the start of the responses the cues come from
                       (default 20)
  --length MS          length of each recorded response (default 500)
  --level DBFS         height of the impulse (default -18)
  --no-plot            no PNG report
  --help, -h           this text
  --version            the program's version

Output in DIR: summary.csv (one row per source; with --reference also ref_
and diff_ columns, diff = measured - reference), ild_octave.csv and
ild_third.csv (one column per source and its reference), ir_SRC.csv (the
ear responses, per unit impulse), magnitude_SRC.csv (dB, 48 points per
octave from 20 Hz), with --reference ear_spectra.csv and contrast.csv (the
third-octave levels behind the spectral figures), report.gp and report.png
(drawn with gnuplot). Standard output: one line per source.

Exit status: 0 success, 2 bad usage, 1 any other failure.
)";
}

bool parse_number(const std::string &s, double &v) {
    if (s.empty()) return false;
    char *end = nullptr;
    errno = 0;
    v = std::strtod(s.c_str(), &end);
    return errno == 0 && end && *end == '\0' && std::isfinite(v);
}

std::string usage(const std::string &what) { return what + " (see --help)"; }

std::string parse(int argc, char **argv, options &o) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Plain variables, not a structured binding: the lambda below captures
        // them, which C++20 allows for a binding only from clang 16 on.
        ulo_front::option_word word = ulo_front::split_option(arg);
        const std::string name = std::move(word.name);
        std::string value = std::move(word.value);
        const bool inline_value = word.inline_value;
        static const char *const with_value[] = {"-o",       "--output", "--layout", "--rate",   "--strategy",
                                                 "--mode",   "--preset", "--set",    "--reference",
                                                 "--elevation", "--window", "--length", "--level"};
        bool takes = false;
        for (const char *w : with_value) takes = takes || name == w;
        if (takes && !inline_value) {
            if (i + 1 >= argc) return usage(name + " needs a value");
            value = argv[++i];
        } else if (!takes && inline_value) {
            return usage(name + " takes no value");
        }
        auto number = [&](double lo, double hi, double &out) -> std::string {
            double v = 0;
            if (!parse_number(value, v) || v < lo || v > hi) {
                std::ostringstream m;
                m << name << " takes a number from " << lo << " to " << hi << ", not '" << value << "'";
                return usage(m.str());
            }
            out = v;
            return "";
        };
        std::string e;
        if (name == "-h" || name == "--help") {
            o.help = true;
        } else if (name == "--version") {
            o.version = true;
        } else if (name == "-o" || name == "--output") {
            if (value.empty()) return usage(name + " needs a folder name");
            o.out_dir = value;
        } else if (name == "--layout") {
            const ulo_front::named_layout *found = ulo_front::find_named_layout(value);
            if (!found) return usage("unknown layout '" + value + "'; layouts: " + ulo_front::named_layout_list());
            o.layout = ulo_front::route_layout(*found).mask;
            o.layout_name = found->name;
        } else if (name == "--rate") {
            if (value != "44100" && value != "48000") return usage("--rate takes 44100 or 48000, not '" + value + "'");
            o.rate = value == "44100" ? 44100 : 48000;
        } else if (name == "--strategy") {
            o.strategy = ulo_front::strategy_for_word(value);
            if (!o.strategy) return usage(std::string("--strategy takes ") + ulo_front::kStrategyWords + ", not '" + value + "'");
        } else if (name == "--mode") {
            if (value != "0" && value != "1") return usage("--mode takes 0 or 1, not '" + value + "'");
            o.mode = value == "1" ? 1 : 0;
        } else if (name == "--preset") {
            if (!ulo_front::find_preset(value))
                return usage("unknown preset '" + value + "'; presets: " + std::string(ulo_front::preset_names()));
            o.preset = value;
        } else if (name == "--set") {
            ulo_front::field_setting fs;
            if (std::string err = ulo_front::parse_setting(value, fs); !err.empty()) return usage(err);
            o.sets.push_back(fs);
            o.set_texts.push_back(value);
        } else if (name == "--reference") {
            if (value.empty()) return usage("--reference needs a file name");
            o.reference = value;
        } else if (name == "--elevation") {
            double v = 0;
            if (!(e = number(-90, 90, v)).empty()) return e;
            o.elevation = v;
        } else if (name == "--window") {
            if (!(e = number(1, 200, o.window_ms)).empty()) return e;
        } else if (name == "--length") {
            if (!(e = number(10, 10000, o.length_ms)).empty()) return e;
        } else if (name == "--level") {
            if (!(e = number(-60, 0, o.level_dbfs)).empty()) return e;
        } else if (name == "--no-plot") {
            o.plot = false;
        } else if (!arg.empty() && arg[0] == '-') {
            return usage("unknown option '" + name + "'");
        } else {
            return usage("unexpected argument '" + arg + "'");
        }
    }
    if (o.help || o.version) return "";
    if (o.out_dir.empty()) return usage("missing -o DIR");
    if (o.window_ms > o.length_ms) return usage("--window is longer than --length");
    return "";
}

// Where each input channel plays: the virtual loudspeaker's azimuth
// (counter-clockwise, degrees) where it has one.
struct source_info {
    std::string name;
    std::optional<double> azimuth;
    bool near_is_left = true;
};

// The sources of a --layout, in the effect's channel order, each named by
// its own channel (a side pair that plays the rear pair keeps SL and SR),
// and the effect channels each one feeds (mono: both).
std::vector<source_info> sources_of(const std::string &layout, std::vector<uint32_t> &fed) {
    std::vector<source_info> out;
    const ulo_front::named_layout &l = *ulo_front::find_named_layout(layout);
    const std::vector<uint32_t> bits = ulo_front::layout_bits(l);
    const ulo_front::channel_route route = ulo_front::route_layout(l);
    fed.clear();
    for (int k = 0; k < route.count; ++k) {
        const int input = route.order[k];
        bool seen = false;
        for (int j = 0; j < k; ++j) seen = seen || route.order[j] == input;
        if (seen) {
            fed.back() |= 1u << k;  // the same input feeds this channel too
            continue;
        }
        fed.push_back(1u << k);
        const std::string n = ulo_front::channel_name(bits[static_cast<size_t>(input)]);
        source_info s;
        s.name = n;
        if (n == "FL") s.azimuth = 30.0;
        else if (n == "FR") s.azimuth = -30.0;
        else if (n == "FC") s.azimuth = 0.0;
        else if (n == "BL" || n == "SL") s.azimuth = 110.0;
        else if (n == "BR" || n == "SR") s.azimuth = -110.0;
        s.near_is_left = !(s.azimuth && *s.azimuth < 0.0);
        out.push_back(s);
    }
    return out;
}

std::string fmt(double v, int decimals) {
    if (std::isnan(v)) return "nan";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    char b[64];
    std::snprintf(b, sizeof b, "%.*f", decimals, v);
    // No "-0": a value that rounds to zero prints as zero.
    if (b[0] == '-' && std::strspn(b + 1, "0.") == std::strlen(b + 1)) return b + 1;
    return b;
}

// Near/far ears of a source as left/right.
struct pair_view {
    const std::vector<double> &near, &far;
};
pair_view near_far(const std::vector<double> &l, const std::vector<double> &r, bool near_is_left) {
    return near_is_left ? pair_view{l, r} : pair_view{r, l};
}

struct result_row {
    source_info src;
    ear_responses ears;
    cues c;
    bool has_ref = false;
    reference_head::ears ref;
    cues rc;
    // Against the reference: third-octave levels [near, far], the
    // deviation, and the near ear's notch of both.
    std::vector<double> levels[2], ref_levels[2];
    spectral_deviation dev;
    dip notch, ref_notch;
};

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

int fail(int code, const std::string &msg) {
    std::fprintf(stderr, "%s: %s\n", kProgram, msg.c_str());
    return code;
}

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

// summary.csv: one row per source, with the reference's figures and the
// differences where there is a reference. Empty, or why it was not written.
std::string write_summary(const std::string &dir, const std::vector<result_row> &rows, bool any_ref) {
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
    std::string text = h + "\n";
    for (const auto &r : rows) {
        std::string line = r.src.name + "," + (r.src.azimuth ? fmt(*r.src.azimuth, 0) : "") + "," +
                           (r.src.near_is_left ? "left" : "right");
        append_cues(line, r.c);
        const double gl = r.src.near_is_left ? r.c.gain_near_db : r.c.gain_far_db;
        const double gr = r.src.near_is_left ? r.c.gain_far_db : r.c.gain_near_db;
        line += "," + fmt(gl, 3) + "," + fmt(gr, 3) + "," + fmt(r.c.early_far_db, 1) + "," + fmt(r.c.fs4_peak_db, 2) +
                "," + fmt(r.c.itd_xcorr_broadband_us, 1) + "," + fmt(r.c.iacc_broadband, 3) + "," +
                fmt(r.c.fs4_peak_re_max_db, 2);
        if (any_ref) {
            if (r.has_ref) {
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
                line += "," + fmt(r.notch.depth_db, 2) + "," + fmt(r.notch.freq_hz, 0) + "," +
                        fmt(r.ref_notch.depth_db, 2) + "," + fmt(r.ref_notch.freq_hz, 0);
            } else {
                line += std::string(2 + 10 + 5 + 10 + 1 + 11, ',');
            }
        }
        text += line + "\n";
    }
    std::string error;
    if (!write_file(dir + "summary.csv", text, error)) return error;
    return "";
}

// ild_octave.csv, ild_third.csv: the ILD per band, a column per source
// (and its reference). Empty, or why one was not written.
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

// ir_SRC.csv, magnitude_SRC.csv: each source's responses and their
// magnitudes at `freqs` (the first `window` samples). Empty, or why one was
// not written.
std::string write_responses(const std::string &dir, const std::vector<result_row> &rows, double fs, size_t window,
                            const std::vector<double> &freqs) {
    std::string error;
    for (const auto &r : rows) {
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
        if (!write_file(dir + "ir_" + r.src.name + ".csv", text, error)) return error;

        const auto ml = magnitude_db(r.ears.left, window, fs, freqs);
        const auto mr = magnitude_db(r.ears.right, window, fs, freqs);
        std::vector<double> rl, rr;
        if (r.has_ref) {
            rl = magnitude_db(r.ref.left, window, fs, freqs);
            rr = magnitude_db(r.ref.right, window, fs, freqs);
        }
        text = std::string("freq_hz,left_db,right_db") + (r.has_ref ? ",ref_left_db,ref_right_db" : "") + "\n";
        for (size_t i = 0; i < freqs.size(); ++i) {
            text += fmt(freqs[i], 2) + "," + fmt(ml[i], 3) + "," + fmt(mr[i], 3);
            if (r.has_ref) text += "," + fmt(rl[i], 3) + "," + fmt(rr[i], 3);
            text += "\n";
        }
        if (!write_file(dir + "magnitude_" + r.src.name + ".csv", text, error)) return error;
    }
    return "";
}

// Standard output: the configuration, one line per source, and with a
// reference each ear's spectrum against it and the front/back contrast.
void print_table(const options &o, const std::string &config, double level_dbfs, const reference_head *head,
                 double elevation, const std::vector<result_row> &rows, const result_row *front,
                 const result_row *rear, double contrast_kept) {
    // Standard output: one line per source.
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
    for (const auto &r : rows) {
        const double gl = r.src.near_is_left ? r.c.gain_near_db : r.c.gain_far_db;
        const double gr = r.src.near_is_left ? r.c.gain_far_db : r.c.gain_near_db;
        std::printf("%-4s %5s %s %7s %7s", r.src.name.c_str(), r.src.azimuth ? fmt(*r.src.azimuth, 0).c_str() : "-",
                    cue_columns(r.c, true).c_str(), fmt(gl, 2).c_str(), fmt(gr, 2).c_str());
        if (r.has_ref)
            std::printf(" | ref %s | diff %s %6s", cue_columns(r.rc, false).c_str(),
                        cue_columns(difference(r.c, r.rc), false).c_str(),
                        fmt(ild_third_rms_difference(r.c, r.rc), 2).c_str());
        std::printf("\n");
    }
    std::printf("(ITD in us, > 0: near ear leads; ILD in dB, > 0: near ear louder; early and fs/4 in dB; gains in dB)\n");
    if (head) {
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
        if (front && rear)
            std::printf("front/back contrast (%s minus %s, near ear, 3.15-10 kHz, mean removed): %s %% kept\n",
                        rear->src.name.c_str(), front->src.name.c_str(), fmt(contrast_kept, 1).c_str());
    }
    std::fflush(stdout);
}

// report.png through gnuplot (a notice, not a failure, where gnuplot is
// missing). 0, or the exit status after the message.
int plot_report(const options &o, const std::string &config, bool has_head, double fs, size_t window,
                const std::vector<double> &freqs, const std::vector<result_row> &rows, const result_row *front,
                const result_row *rear, double contrast_kept) {
    report_input ri;
    ri.dir = o.out_dir;
    ri.title = std::string(kProgram) + ": " + config + (has_head ? ", against " +
               std::filesystem::path(o.reference).stem().string() : "") + "; the first " +
               fmt(o.window_ms, 0) + " ms of each response";
    ri.fs = fs;
    ri.has_reference = has_head;
    if (has_head) {
        ri.reference_name = std::filesystem::path(o.reference).stem().string();
        std::string lower = ri.reference_name;
        for (char &ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        if (lower.find("kemar") != std::string::npos) ri.reference_name = "KEMAR";
    }
    // The reference's level is arbitrary: one shift for all its sources
    // brings its near ear to the measured near ear's mean level from
    // 200 Hz to 10 kHz.
    double shift_sum = 0.0;
    int shift_count = 0;
    for (const auto &r : rows) {
        if (!r.has_ref) continue;
        const pair_view p = near_far(r.ears.left, r.ears.right, r.src.near_is_left);
        const pair_view q = near_far(r.ref.left, r.ref.right, r.src.near_is_left);
        const auto a = magnitude_db(p.near, window, fs, freqs), b = magnitude_db(q.near, window, fs, freqs);
        for (size_t i = 0; i < freqs.size(); ++i) {
            if (freqs[i] < 200.0 || freqs[i] > 10000.0 || !std::isfinite(a[i]) || !std::isfinite(b[i])) continue;
            shift_sum += a[i] - b[i];
            ++shift_count;
        }
    }
    ri.reference_shift_db = shift_count ? shift_sum / shift_count : 0.0;
    if (front) ri.spectra_front = front->src.name;
    if (rear) ri.spectra_rear = rear->src.name;
    ri.contrast_kept_percent = contrast_kept;
    for (const auto &r : rows) {
        double top = -1e300;
        auto take = [&](const std::vector<double> &h, double add) {
            for (double v : magnitude_db(h, window, fs, freqs))
                if (std::isfinite(v)) top = std::max(top, v + add);
        };
        take(r.ears.left, 0.0);
        take(r.ears.right, 0.0);
        if (r.has_ref) {
            take(r.ref.left, ri.reference_shift_db);
            take(r.ref.right, ri.reference_shift_db);
        }
        const double y_top = top > -1e300 ? 5.0 * std::ceil((top + 3.0) / 5.0) : 10.0;
        std::string title = r.src.name;
        if (r.src.azimuth) title += " (" + fmt(*r.src.azimuth, 0) + "°)";
        title += ": ITD " + fmt(r.c.itd_xcorr_us, 0) + " / " + fmt(r.c.itd_group_us, 0) + " / " +
                 fmt(r.c.itd_phase_us, 0) + " µs, IACC " + fmt(r.c.iacc, 2);
        if (r.has_ref)
            title += "\n" + ri.reference_name + ": " + fmt(r.rc.itd_xcorr_us, 0) + " / " + fmt(r.rc.itd_group_us, 0) +
                     " / " + fmt(r.rc.itd_phase_us, 0) + " µs, IACC " + fmt(r.rc.iacc, 2);
        const bool left_side = r.src.azimuth && *r.src.azimuth > 0.0;
        ri.sources.push_back({r.src.name, title, r.has_ref, left_side, y_top});
    }
    std::string why;
    const report_status st = draw_report(ri, why);
    if (st == report_status::no_gnuplot)
        std::fprintf(stderr, "%s: gnuplot is not installed, so there is no report.png (install gnuplot-nox); the CSV files are written\n",
                     kProgram);
    else if (st == report_status::failed)
        return fail(1, "gnuplot could not draw the report: " + why);
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    options o;
    if (std::string e = parse(argc, argv, o); !e.empty()) return fail(2, e);
    if (o.help) {
        std::fputs(help_text().c_str(), stdout);
        return 0;
    }
    if (o.version) {
        std::printf("%s 1.0.0\n", kProgram);
        return 0;
    }

    // The record as every front-end builds it.
    ulo_front::record_request request;
    request.preset = o.preset;
    request.strategy = o.strategy;
    request.settings = o.sets;
    request.ch_mask = o.layout;
    request.sample_rate = o.rate;
    const ulo_front::built_record built = ulo_front::build_record(request);
    if (!built.error.empty()) return fail(2, usage(built.error));
    const ulo_front::preset &pr = *built.from;
    const vs_info info = built.info;
    // No file is read: the layout is the one --layout names.
    if (std::string e = ulo_front::check_record(info, o.mode, {"", "", "layout"}); !e.empty()) return fail(1, e);
    if (std::string e = ulo_front::check_pass_through(info); !e.empty()) return fail(1, e);

    std::unique_ptr<reference_head> head;
    if (!o.reference.empty()) {
        head = std::make_unique<reference_head>(o.reference);
        if (!head->error().empty()) return fail(1, head->error());
    }
    const double elevation = o.elevation ? *o.elevation : 0.0;

    const double fs = o.rate;
    const auto frames = static_cast<int64_t>(std::lround(o.length_ms * 1e-3 * fs));
    std::vector<uint32_t> fed;
    const std::vector<source_info> srcs = sources_of(o.layout_name, fed);
    const measurement m = measure(info, o.mode, frames, o.level_dbfs, -72.0, fed);
    if (!m.error.empty()) return fail(1, m.error);

    analysis_settings as;
    as.window_ms = o.window_ms;
    std::vector<result_row> rows;
    for (size_t k = 0; k < srcs.size(); ++k) {
        result_row r;
        r.src = srcs[k];
        r.ears = m.channels[k];
        const pair_view p = near_far(r.ears.left, r.ears.right, r.src.near_is_left);
        r.c = analyse(p.near, p.far, fs, as);
        if (head && r.src.azimuth) {
            r.ref = head->at(*r.src.azimuth, elevation, fs);
            if (!r.ref.error.empty()) return fail(1, r.ref.error);
            r.has_ref = true;
            const pair_view q = near_far(r.ref.left, r.ref.right, r.src.near_is_left);
            r.rc = analyse(q.near, q.far, fs, as);
            const size_t w = window_samples(as, fs);
            for (int e = 0; e < 2; ++e) {
                r.levels[e] = third_octave_levels_db(e ? p.far : p.near, w, fs);
                r.ref_levels[e] = third_octave_levels_db(e ? q.far : q.near, w, fs);
            }
            r.dev = deviation_from(r.levels[0], r.levels[1], r.ref_levels[0], r.ref_levels[1]);
            r.notch = rear_dip(p.near, w, fs);
            r.ref_notch = rear_dip(q.near, w, fs);
        }
        rows.push_back(std::move(r));
    }

    // Output folder and files.
    std::error_code ec;
    std::filesystem::create_directories(o.out_dir, ec);
    if (ec || !std::filesystem::is_directory(o.out_dir))
        return fail(1, "cannot make the folder '" + o.out_dir + "': " + (ec ? ec.message() : "not a folder"));
    const std::string dir = o.out_dir + "/";
    std::string error;

    std::string config = std::string(pr.name) + " preset, " + o.layout_name + ", " +
                         std::to_string(o.rate) + " Hz, mode " + std::to_string(o.mode);
    if (o.strategy)
        config += std::string(", strategy ") +
                  ulo_front::strategy_word(*o.strategy);
    for (const auto &t : o.set_texts) config += ", " + t;

    if (std::string e = write_summary(dir, rows, head != nullptr); !e.empty()) return fail(1, e);

    if (std::string e = write_ild_tables(dir, rows); !e.empty()) return fail(1, e);

    // ir_SRC.csv, magnitude_SRC.csv
    const size_t window = window_samples(as, fs);
    const std::vector<double> freqs = log_frequencies(20.0, fs / 2.0, 48);
    if (std::string e = write_responses(dir, rows, fs, window, freqs); !e.empty()) return fail(1, e);

    // ear_spectra.csv: each ear's third-octave levels less the source's
    // level offset, beside the reference's; contrast.csv: the front/back
    // contrast of the left-side sources (the right side mirrors them).
    const result_row *front = nullptr, *rear = nullptr;
    for (const auto &r : rows) {
        if (!r.has_ref || !r.src.azimuth) continue;
        if (*r.src.azimuth == 30.0 && !front) front = &r;
        if (*r.src.azimuth == 110.0 && !rear) rear = &r;
    }
    std::vector<double> contrast, ref_contrast;
    double contrast_kept = std::nan("");
    if (head) {
        std::string text = "centre_hz";
        for (const auto &r : rows)
            if (r.has_ref) text += "," + r.src.name + "_near," + r.src.name + "_far," + r.src.name + "_ref_near," +
                                   r.src.name + "_ref_far";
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
        if (!write_file(dir + "ear_spectra.csv", text, error)) return fail(1, error);
        if (front && rear) {
            contrast = contrast_db(front->levels[0], rear->levels[0]);
            ref_contrast = contrast_db(front->ref_levels[0], rear->ref_levels[0]);
            contrast_kept = contrast_kept_percent(contrast, ref_contrast);
            text = "centre_hz,measured_db,ref_db\n";
            for (size_t i = 0; i < contrast.size(); ++i)
                text += fmt(third_octave_centre(kContrastFirstBand + static_cast<int>(i)), 1) + "," +
                        fmt(contrast[i], 2) + "," + fmt(ref_contrast[i], 2) + "\n";
            if (!write_file(dir + "contrast.csv", text, error)) return fail(1, error);
        }
    }

    print_table(o, config, m.level_dbfs, head.get(), elevation, rows, front, rear, contrast_kept);


    if (o.plot) return plot_report(o, config, head != nullptr, fs, window, freqs, rows, front, rear, contrast_kept);
    return 0;
}
