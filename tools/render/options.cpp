/*
 * Turns argv into an options record, and an options record into the effect's configuration and its
 * printable form. Parsing is driven by a table: each argument that looks like an option is looked
 * up by name, and the handler in its row checks the value and stores it. Handlers see one value at
 * a time, so conflicts between options are checked once the whole line has been read. Errors
 * travel as strings, where an empty one means success, and the first error ends the parse. The
 * help text takes its layout names from the front-end layer's table.
 */
#include "options.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cctype>
#include <cstring>
#include <string_view>

#include "common/channels.h"
#include "common/fields.h"
#include "common/record.h"
#include "common/set_option.h"
#include "layouts.h"
#include "out_type.h"

namespace render {

namespace {

using ulo_front::parse_integer;

std::string usage_error(const std::string &what) { return what + " (see --help)"; }

// The default, like_input, has no word here, so it holds only while --format is not given.
std::optional<sample_format> format_for_name(const std::string &s) {
    if (s == "pcm16") return sample_format::pcm16;
    if (s == "pcm24") return sample_format::pcm24;
    if (s == "pcm32") return sample_format::pcm32;
    if (s == "float") return sample_format::float32;
    return std::nullopt;
}

// Each option's value into o: empty, or the usage error.
using option_action = std::string (*)(const std::string &value, bool inline_value, options &o);

// The member pointer is a template argument, so each flag gets a plain function of the
// option_action type that the constant table can hold. The value is ignored because the parser
// refuses one for these options first.
template <bool options::*Flag>
std::string set_flag(const std::string &, bool, options &o) {
    o.*Flag = true;
    return "";
}

std::string take_demo(const std::string &value, bool inline_value, options &o) {
    o.demo = true;
    // A bare --demo keeps the default folder already in demo_dir. Only --demo=FOLDER replaces it,
    // and --demo= with nothing after it is refused rather than read as the default.
    if (inline_value) {
        if (value.empty()) return usage_error("--demo= needs a folder name");
        o.demo_dir = value;
    }
    return "";
}

std::string take_layout(const std::string &value, bool, options &o) {
    if (!positions_for_name(value))
        return usage_error("unknown layout '" + value + "'; layouts: " + ulo_front::named_layout_list());
    o.layout = value;
    return "";
}

std::string take_type(const std::string &value, bool, options &o) {
    if (!container_for_name(value)) return usage_error("--type takes " + type_name_list() + ", not '" + value + "'");
    o.type = value;
    return "";
}

std::string take_gain(const std::string &value, bool, options &o) {
    // strtod reports a range error through errno and leaves it alone on success, so a value left
    // by an earlier call has to be cleared first.
    errno = 0;
    char *end = nullptr;
    const double db = std::strtod(value.c_str(), &end);
    // The whole text must be one number: "3dB" stops strtod early, and "1e999" sets errno. The
    // test of the last character refuses "inf" and "nan", which strtod accepts, while "-6", "1.5"
    // and "6." pass.
    const bool number = !value.empty() && end == value.c_str() + value.size() && errno == 0 &&
                        (std::isdigit(static_cast<unsigned char>(value.back())) || value.back() == '.');
    // Written as a negated range so that a NaN, which fails every comparison, is refused too. Both
    // limits are included. The message and the help text spell out 60, so they have to change
    // along with kMaxGainDb.
    if (!number || !(db >= -kMaxGainDb && db <= kMaxGainDb))
        return usage_error("--gain takes a level in dB from -60 to 60, not '" + value + "'");
    o.gain_db = db;
    return "";
}

std::string take_level(const std::string &value, bool, options &o) {
    if (value != "matched" && value != "library")
        return usage_error("--level takes matched or library, not '" + value + "'");
    o.level = value == "matched" ? ulo_front::level_mode::matched : ulo_front::level_mode::library;
    // Matched is also the default, so the value alone cannot show whether the user asked for it.
    // check_arguments needs that difference to decide whether --match-loudness conflicts.
    o.level_given = true;
    return "";
}

std::string take_strategy(const std::string &value, bool, options &o) {
    auto s = ulo_front::strategy_for_word(value);
    if (!s) return usage_error(std::string("--strategy takes ") + ulo_front::kStrategyWords + ", not '" + value + "'");
    // The optional stays empty when --strategy is not given, and build_config hands it on in that
    // state.
    o.strategy = *s;
    return "";
}

std::string take_mode(const std::string &value, bool, options &o) {
    // Compared as text, so "01" and "+1" are refused although they are numbers.
    if (value != "0" && value != "1") return usage_error("--mode takes 0 or 1, not '" + value + "'");
    o.mode = value == "1" ? 1 : 0;
    return "";
}

std::string take_preset(const std::string &value, bool, options &o) {
    if (!find_preset(value))
        return usage_error("unknown preset '" + value + "'; presets: " + std::string(ulo_front::preset_names()));
    o.preset = value;
    return "";
}

std::string take_set(const std::string &value, bool, options &o) {
    ulo_front::field_setting fs;
    if (std::string e = ulo_front::parse_setting(value, fs); !e.empty()) return usage_error(e);
    // Settings pile up in command-line order, while a repeated option of the other kinds
    // overwrites its earlier value.
    o.sets.push_back(fs);
    return "";
}

std::string take_block(const std::string &value, bool, options &o) {
    int64_t v = 0;
    // The range is tested on the 64-bit value before the cast, so a large number cannot wrap into
    // the range where long has 32 bits. The limits 1 and 1048576 are both accepted.
    if (!parse_integer(value, v) || v < 1 || v > kMaxBlock)
        return usage_error("--block takes a frame count from 1 to " + std::to_string(kMaxBlock) + ", not '" + value +
                           "'");
    o.block = static_cast<long>(v);
    return "";
}

std::string take_format(const std::string &value, bool, options &o) {
    auto f = format_for_name(value);
    if (!f) return usage_error("--format takes pcm16, pcm24, pcm32 or float, not '" + value + "'");
    o.format = *f;
    return "";
}

std::string take_quality(const std::string &value, bool, options &o) {
    int64_t v = 0;
    // Only the number is checked here; the handler does not know OUT's type, which may be given
    // later on the line.
    if (!parse_integer(value, v) || v < 0 || v > 10)
        return usage_error("--quality takes 0 (smallest) to 10 (best), not '" + value + "'");
    o.quality = static_cast<int>(v);
    return "";
}

// How an option takes its value: not at all, as the next argument or after
// "=", or only after "=" (--demo=FOLDER).
enum class takes { nothing, value, inline_only };

// One row of the option table. The parser settles from the value field whether a value is needed
// or allowed, and only then calls apply.
struct option_rule {
    const char *name;
    takes value;
    option_action apply;
};

// Adding an option takes a row here and an entry in help_text. Names are compared whole, so the
// order of rows does not matter, and a second spelling such as -q is simply another row with the
// same handler.
constexpr option_rule kOptionRules[] = {
    {"-h", takes::nothing, set_flag<&options::help>},
    {"--help", takes::nothing, set_flag<&options::help>},
    {"--version", takes::nothing, set_flag<&options::version>},
    {"--demo", takes::inline_only, take_demo},
    {"--layout", takes::value, take_layout},
    {"--type", takes::value, take_type},
    {"--gain", takes::value, take_gain},
    {"--level", takes::value, take_level},
    {"--match-loudness", takes::nothing, set_flag<&options::match_loudness>},
    {"--strategy", takes::value, take_strategy},
    {"--mode", takes::value, take_mode},
    {"--preset", takes::value, take_preset},
    {"--set", takes::value, take_set},
    {"--block", takes::value, take_block},
    {"--format", takes::value, take_format},
    {"--print-config", takes::nothing, set_flag<&options::print_config>},
    {"--fade-in", takes::nothing, set_flag<&options::fade_in>},
    {"--fade-out", takes::nothing, set_flag<&options::fade_out>},
    {"--quiet", takes::nothing, set_flag<&options::quiet>},
    {"-q", takes::nothing, set_flag<&options::quiet>},
    {"--no-resample", takes::nothing, set_flag<&options::no_resample>},
    {"--quality", takes::value, take_quality},
    {"--dither", takes::nothing, set_flag<&options::dither>},
};

// Exact match only: an abbreviation such as --lay gives nullptr, as does any unknown name.
const option_rule *find_rule(const std::string &name) {
    for (const option_rule &r : kOptionRules)
        if (name == r.name) return &r;
    return nullptr;
}

// The options taken together and the positional arguments (IN, OUT) into
// o. Empty, or the usage error.
std::string check_arguments(const std::vector<std::string> &positional, options &o) {
    if (o.gain_db && o.match_loudness) {
        return usage_error("--gain and --match-loudness each set the output level; give one of them");
    }
    // Only an explicit --level matched conflicts. With --level left out, the default matched is
    // quietly replaced by library just below, so this test must come before that assignment.
    if (o.match_loudness && o.level_given && o.level == ulo_front::level_mode::matched) {
        return usage_error("--level matched and --match-loudness each set the output level; give one of them");
    }
    // --match-loudness measures the library's output and scales it exactly.
    if (o.match_loudness) o.level = ulo_front::level_mode::library;
    // The demo takes no file names, so it leaves before the IN and OUT checks. The level conflicts
    // above apply to it as well.
    if (o.demo) {
        return positional.empty() ? "" : usage_error("--demo takes no IN or OUT");
    }
    if (positional.empty()) {
        return usage_error("missing IN and OUT");
    }
    if (positional.size() > 2) {
        return usage_error("too many arguments: '" + positional[2] + "'");
    }
    o.in = positional[0];
    if (positional.size() == 2) {
        // A lone IN is enough with --print-config, and o.out then stays empty.
        o.out = positional[1];
    } else if (!o.print_config) {
        return usage_error("missing OUT");
    }
    // An empty argument counts as positional, so "" on the command line ends up here. OUT is
    // tested only when it was given, because an empty o.out is normal for --print-config with IN
    // alone.
    if (o.in.empty() || (positional.size() == 2 && o.out.empty())) {
        return usage_error("empty file name");
    }
    // The settings and the audio would be mixed in one stream.
    if (o.out == "-" && o.print_config) {
        return usage_error("--print-config and OUT '-' both use standard output; give one of them");
    }
    return "";
}

}  // namespace

// Reads the arguments from left to right and returns at the first error, leaving the options read
// so far in opt, so callers must look at error before using them. Options and file names may be
// mixed in any order.
parsed parse_command_line(int argc, char **argv) {
    parsed p;
    options &o = p.opt;
    std::vector<std::string> positional;
    bool only_positional = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // A lone "-" is a file name, standing for standard input or output. The empty test comes
        // before arg[0] is looked at, and an empty argument is kept so that check_arguments can
        // refuse it.
        if (only_positional || arg.empty() || arg[0] != '-' || arg == "-") {
            positional.push_back(arg);
            continue;
        }
        // Everything after "--" is positional, which lets a file name begin with a dash. A second
        // "--" is then a file name itself.
        if (arg == "--") {
            only_positional = true;
            continue;
        }
        auto [name, value, inline_value] = ulo_front::split_option(arg);
        const option_rule *rule = find_rule(name);
        const bool takes_value = rule && rule->value == takes::value;
        if (takes_value && !inline_value) {
            if (i + 1 >= argc) {
                p.error = usage_error(name + " needs a value");
                return p;
            }
            // The next argument is taken as it stands, even with a leading dash, so "--gain -6"
            // works. Advancing i keeps it from being read again as an option.
            value = argv[++i];
        } else if (!takes_value && inline_value && !(rule && rule->value == takes::inline_only)) {
            p.error = usage_error(name + " takes no value");
            return p;
        }
        if (!rule) {
            p.error = usage_error("unknown option '" + name + "'");
            return p;
        }
        if (std::string e = rule->apply(value, inline_value, o); !e.empty()) {
            p.error = e;
            return p;
        }
    }
    // Help and version need no file names, so the checks on the whole line are skipped. An error
    // in a single option has already returned by now: "--help --block 0" reports the block size.
    if (o.help || o.version) return p;
    p.error = check_arguments(positional, o);
    return p;
}

namespace {

// The input layouts paragraph of the help: every --layout name, and the
// choices that take stereo only, wrapped at 78 columns.
std::string input_layout_paragraph() {
    std::string text = "Input layouts:";
    for (const auto &l : ulo_front::named_layouts())
        if (std::string_view(l.name) != "mono") text += std::string(" ") + l.name + ",";
    text += " and mono, rendered as stereo with left equal to right. --strategy speaker, --strategy bypass, "
            "--preset speaker and --set override=4 take stereo input only. The layout comes from the file's "
            "channel map (Ogg Vorbis and Opus: the Vorbis order), else from its channel count (1 mono, 2 stereo, "
            "6 5.1, 8 7.1), else from --layout.";
    std::string out, line;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find(' ', pos);
        if (end == std::string::npos) end = text.size();
        const std::string word = text.substr(pos, end - pos);
        // The 1 is the space before the word: a line of 70 characters takes a word of 7 (78 in
        // all), but a word of 8 starts a new line. The empty test keeps a word longer than 78 from
        // putting a blank line before itself.
        if (!line.empty() && line.size() + 1 + word.size() > 78) {
            out += line + "\n";
            line.clear();
        }
        line += (line.empty() ? "" : " ") + word;
        pos = end + 1;
    }
    // The loop writes a line only when the next word does not fit, so the last one is still held
    // here.
    return out + line + "\n";
}

}  // namespace

// The --layout names with their channels, one a line.
std::string layout_help() {
    std::string s;
    char line[96];
    for (const auto &l : ulo_front::named_layouts()) {
        // Each entry begins with its line break instead of ending with one, so the help text
        // before it stops without a newline and the text after it starts with one. The spaces line
        // the names up with the option descriptions.
        std::snprintf(line, sizeof line, "\n                         %-14s %s", l.name, l.channels);
        s += line;
    }
    return s;
}

// The raw strings are printed as they stand, so their indentation and line breaks are the layout
// of the help. The first piece is made a std::string so that + joins the pieces. Limits and
// defaults written in the text are plain words and must follow the options struct and the handlers
// by hand.
std::string help_text() {
    return std::string("Usage: ") + kProgram + R"( IN OUT [options]
       )" + kProgram + R"( IN --print-config [options]
       )" + kProgram + R"( --demo[=FOLDER]

Renders the audio file IN through the virtual-surround effect and writes the
stereo result to OUT, at IN's sample rate and, unless --format says
otherwise, in IN's sample format (lossy input: 24-bit; 8-bit input: 16-bit).
OUT's type follows its extension (.wav, .flac, .aiff, .w64, .rf64, .caf, .au,
and the lossy .ogg, .opus, .mp3) or --type. OUT is written under a temporary
name beside it and renamed when complete; it may not be the same file as IN.
An OUT that is a device or a named pipe is written into as it is. "-" as IN
reads standard input (a pipe too), as OUT writes standard output (WAV with
streaming lengths, or --type au or flac).

)" + input_layout_paragraph() + R"(Rates from 8000 to 768000 Hz are taken; rates other than 44100 and 48000 Hz
are resampled to 48000 Hz for the effect and back.

Options:
  --layout NAME        take IN's channels as this layout, in ffmpeg's channel
                       order for that name; a side pair plays the rear pair
                       where there is no back pair:)" + layout_help() + R"(
  --strategy S         headphone, speaker or bypass (speaker and bypass take
                       stereo input only)
  --mode 0|1           effect mode selected after initialisation (default 0)
)" + ulo_front::record_option_help() + R"(  --print-config       print the effective settings on standard output; with
                       no OUT, print them and stop
  --fade-in            fade the output in over the first 4096 frames
  --fade-out           fade the output out over the last 4096 frames; on a
                       clip too short for both fades, the fade-out starts
                       where the fade-in ends (a notice says so)
  --block N            frames per call of the effect (default 256)
  --format F           output samples: pcm16, pcm24, pcm32 or float; 16-bit
                       samples are rounded to the nearest step
  --dither             add triangular (TPDF) dither before rounding to 16
                       bits; the same on every run; other outputs are not
                       rounded and take no dither (a notice says so)
  --type T             output type, whatever OUT's extension: wav, rf64, w64,
                       flac, aiff, caf, au, or the lossy ogg (Vorbis), opus
                       and mp3
  --quality Q          lossy output (.ogg, .opus, .mp3): 0 smallest to 10
                       best (default 5)
  --level L            matched (default): the effect as loud as the plain
                       stereo down-mix of the input, through a -1 dBTP
                       true-peak limiter; library: the effect's own output,
                       bit for bit
  --gain DB            raise or lower the output by DB (-60 to 60) after the
                       effect and the level stage (past the limiter), in
                       floating point; clipped at full scale
  --match-loudness     give the output the input's integrated loudness (EBU
                       R128), the gain held so the true peak stays at or
                       below -1 dBTP
  --no-resample        refuse rates other than 44100 and 48000 Hz
  --quiet, -q          no notices, progress or summary
  --demo[=FOLDER]      make a 7.1 and a stereo channel-identification clip in
                       FOLDER (default orbisphonic-demo) and render them
  --help, -h           this text
  --version            the program's version

The summary on standard error gives the peaks, the integrated loudness in
and out with the change in LU, and the gain applied.

Exit status: 0 success, 2 bad usage, 1 any other failure (nothing written).
)";
}

// Copies the request out of the options and leaves the rules to build_record. The mode is not part
// of the record, so describe_config takes it separately.
built_config build_config(const options &opt, uint32_t ch_mask, int32_t sample_rate) {
    built_config c;
    ulo_front::record_request r;
    r.preset = opt.preset;
    r.strategy = opt.strategy;
    r.settings = opt.sets;
    r.ch_mask = ch_mask;
    r.sample_rate = sample_rate;
    const ulo_front::built_record b = ulo_front::build_record(r);
    c.info = b.info;
    // Without a preset behind the record, from is null and the name stays empty. The record is
    // copied even when error is set, so callers must test error first.
    c.preset_name = b.from ? b.from->name : "";
    c.error = b.error;
    return c;
}


std::string describe_config(const vs_info &in, int32_t mode, const std::string &preset_name) {
    std::string s;
    char line[160];
    // Formats into the shared buffer and appends it; snprintf cuts a line off after 159
    // characters. The arguments reach a printf format unchecked, so strings must be passed as
    // c_str() and types must match the format.
    auto add = [&](const char *fmt, auto... args) {
        std::snprintf(line, sizeof line, fmt, args...);
        s += line;
    };
    // Reads a 16-bit gain as a fraction of 32768: 16384 gives 0.5, and the largest value, 32767,
    // prints as 1.000.
    auto q15 = [](int v) { return static_cast<double>(v) / 32768.0; };
    add("preset            %s\n", preset_name.c_str());
    add("ch_mask           0x%x (%s: %s)\n", in.ch_mask, ulo_front::layout_name(in.ch_mask).c_str(),
        ulo_front::channel_names(in.ch_mask).c_str());
    add("sample_rate       %d\n", in.sample_rate);
    add("aux               %d\n", in.aux);
    add("strategy          %d (%s)\n", in.strategy, ulo_front::strategy_word(in.strategy));
    add("mode              %d\n", mode);
    add("                  %-16s %-16s\n", "mode 0", "mode 1");
    auto gain_pair = [&](const char *name, const int16_t *v) {
        char a[40], b[40];
        // The number and its fraction are joined first so that the column width pads them as one
        // text, keeping mode 1 under its heading.
        std::snprintf(a, sizeof a, "%d (%.3f)", v[0], q15(v[0]));
        std::snprintf(b, sizeof b, "%d (%.3f)", v[1], q15(v[1]));
        add("%-17s %-16s %-16s\n", name, a, b);
    };
    auto int_pair = [&](const char *name, const int32_t *v) {
        add("%-17s %-16d %-16d\n", name, v[0], v[1]);
    };
    gain_pair("delay_gain_front", in.delay_gain_front);
    gain_pair("delay_gain_back", in.delay_gain_back);
    int_pair("room", in.room);
    int_pair("shelf_type", in.shelf_type);
    int_pair("no_damp", in.no_damp);
    int_pair("sur_enh", in.sur_enh);
    // The cross-feed gain is what the effect applies: 32767 - cross_level.
    auto cross_pair = [&](const char *name, const int16_t *v) {
        char a[40], b[40];
        // A stored 32767 shows as cross 0.00, 16383 as 0.50 and 0 as 1.00, so a larger cross_level
        // means less cross-feed.
        std::snprintf(a, sizeof a, "%d (cross %.2f)", v[0], q15(32767 - v[0]));
        std::snprintf(b, sizeof b, "%d (cross %.2f)", v[1], q15(32767 - v[1]));
        add("%-17s %-16s %-16s\n", name, a, b);
    };
    cross_pair("cross_level", in.cross_level);
    gain_pair("direct_gain", in.direct_gain);
    gain_pair("post_gain", in.post_gain);
    // Indexed by the override value itself, so the order matters, and a new entry also needs the
    // upper bound below raised.
    static const char *const overrides[] = {"none", "no ambience", "no binaural filter",
                                            "no ambience, no binaural filter", "pass-through"};
    // The record can hold any integer here, so the range is tested before indexing, and an outside
    // value is still printed with its number.
    const char *ov = (in.override >= 0 && in.override <= 4) ? overrides[in.override] : "not a value the effect defines";
    add("override          %d (%s)\n", in.override, ov);
    return s;
}

}  // namespace render
