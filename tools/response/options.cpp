#include "options.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <sstream>

#include "channels.h"
#include "fields.h"
#include "presets.h"
#include "record.h"

namespace response {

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

std::string usage(const std::string &what) { return what + " (see --help)"; }

namespace {

bool parse_number(const std::string &s, double &v) {
    if (s.empty()) return false;
    char *end = nullptr;
    errno = 0;
    v = std::strtod(s.c_str(), &end);
    return errno == 0 && end && *end == '\0' && std::isfinite(v);
}

// A number option's value from lo to hi into out. Empty, or the usage error.
std::string number(const std::string &name, const std::string &value, double lo, double hi, double &out) {
    double v = 0;
    if (!parse_number(value, v) || v < lo || v > hi) {
        std::ostringstream m;
        m << name << " takes a number from " << lo << " to " << hi << ", not '" << value << "'";
        return usage(m.str());
    }
    out = v;
    return "";
}

// One option's value into o. Empty, or the usage error.
using option_setter = std::string (*)(const std::string &name, const std::string &value, options &o);

std::string set_output(const std::string &name, const std::string &value, options &o) {
    if (value.empty()) return usage(name + " needs a folder name");
    o.out_dir = value;
    return "";
}

std::string set_layout(const std::string &, const std::string &value, options &o) {
    const ulo_front::named_layout *found = ulo_front::find_named_layout(value);
    if (!found) return usage("unknown layout '" + value + "'; layouts: " + ulo_front::named_layout_list());
    o.layout = ulo_front::route_layout(*found).mask;
    o.layout_name = found->name;
    return "";
}

std::string set_rate(const std::string &, const std::string &value, options &o) {
    if (value != "44100" && value != "48000") return usage("--rate takes 44100 or 48000, not '" + value + "'");
    o.rate = value == "44100" ? 44100 : 48000;
    return "";
}

std::string set_strategy(const std::string &, const std::string &value, options &o) {
    o.strategy = ulo_front::strategy_for_word(value);
    if (!o.strategy) return usage(std::string("--strategy takes ") + ulo_front::kStrategyWords + ", not '" + value + "'");
    return "";
}

std::string set_mode(const std::string &, const std::string &value, options &o) {
    if (value != "0" && value != "1") return usage("--mode takes 0 or 1, not '" + value + "'");
    o.mode = value == "1" ? 1 : 0;
    return "";
}

std::string set_preset(const std::string &, const std::string &value, options &o) {
    if (!ulo_front::find_preset(value))
        return usage("unknown preset '" + value + "'; presets: " + std::string(ulo_front::preset_names()));
    o.preset = value;
    return "";
}

std::string add_setting(const std::string &, const std::string &value, options &o) {
    ulo_front::field_setting fs;
    if (std::string err = ulo_front::parse_setting(value, fs); !err.empty()) return usage(err);
    o.sets.push_back(fs);
    o.set_texts.push_back(value);
    return "";
}

std::string set_reference(const std::string &, const std::string &value, options &o) {
    if (value.empty()) return usage("--reference needs a file name");
    o.reference = value;
    return "";
}

std::string set_elevation(const std::string &name, const std::string &value, options &o) {
    double v = 0;
    if (std::string e = number(name, value, -90, 90, v); !e.empty()) return e;
    o.elevation = v;
    return "";
}

std::string set_window(const std::string &name, const std::string &value, options &o) {
    return number(name, value, 1, 200, o.window_ms);
}

std::string set_length(const std::string &name, const std::string &value, options &o) {
    return number(name, value, 10, 10000, o.length_ms);
}

std::string set_level(const std::string &name, const std::string &value, options &o) {
    return number(name, value, -60, 0, o.level_dbfs);
}

std::string set_help(const std::string &, const std::string &, options &o) {
    o.help = true;
    return "";
}

std::string set_version(const std::string &, const std::string &, options &o) {
    o.version = true;
    return "";
}

std::string set_no_plot(const std::string &, const std::string &, options &o) {
    o.plot = false;
    return "";
}

struct option_entry {
    const char *name;
    bool takes_value;
    option_setter set;
};

constexpr option_entry kOptions[] = {
    {"-h", false, set_help},           {"--help", false, set_help},
    {"--version", false, set_version}, {"-o", true, set_output},
    {"--output", true, set_output},    {"--layout", true, set_layout},
    {"--rate", true, set_rate},        {"--strategy", true, set_strategy},
    {"--mode", true, set_mode},        {"--preset", true, set_preset},
    {"--set", true, add_setting},      {"--reference", true, set_reference},
    {"--elevation", true, set_elevation}, {"--window", true, set_window},
    {"--length", true, set_length},    {"--level", true, set_level},
    {"--no-plot", false, set_no_plot},
};

const option_entry *find_option(const std::string &name) {
    for (const option_entry &e : kOptions)
        if (name == e.name) return &e;
    return nullptr;
}

// The whole command line read: what the options say together.
std::string check_together(const options &o) {
    if (o.help || o.version) return "";
    if (o.out_dir.empty()) return usage("missing -o DIR");
    if (o.window_ms > o.length_ms) return usage("--window is longer than --length");
    return "";
}

}  // namespace

std::string parse(int argc, char **argv, options &o) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        ulo_front::option_word word = ulo_front::split_option(arg);
        const option_entry *entry = find_option(word.name);
        const bool takes = entry && entry->takes_value;
        if (takes && !word.inline_value) {
            if (i + 1 >= argc) return usage(word.name + " needs a value");
            word.value = argv[++i];
        } else if (!takes && word.inline_value) {
            return usage(word.name + " takes no value");
        }
        if (entry) {
            if (std::string e = entry->set(word.name, word.value, o); !e.empty()) return e;
        } else if (!arg.empty() && arg[0] == '-') {
            return usage("unknown option '" + word.name + "'");
        } else {
            return usage("unexpected argument '" + arg + "'");
        }
    }
    return check_together(o);
}

}  // namespace response
