// Command line of orbisphonic-render: parsing, presets, the --set fields and
// the readable form of the configuration record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/level.h"
#include "common/presets.h"
#include "common/set_option.h"
#include "ulo_vs.h"

namespace render {

inline constexpr const char *kProgram = "orbisphonic-render";

// Strategy values written into vs_info.strategy.
inline constexpr int32_t kStrategyHeadphone = ULO_VS_STRATEGY_HEADPHONE;
inline constexpr int32_t kStrategySpeaker = ULO_VS_STRATEGY_SPEAKER;
inline constexpr int32_t kStrategyBypass = ULO_VS_STRATEGY_PASS_THROUGH;

enum class sample_format { like_input, pcm16, pcm24, pcm32, float32 };

// Largest --gain either way, in dB.
inline constexpr double kMaxGainDb = 60.0;

// Largest --block the tool takes: a call of that many frames of 7.1 input
// still counts its samples well inside 32 bits and its buffers stay small.
inline constexpr long kMaxBlock = 1L << 20;

struct options {
    std::string in, out;
    bool help = false;
    bool version = false;
    bool demo = false;
    std::string demo_dir = "orbisphonic-demo";
    std::string layout;  // a --layout name; empty: from the file
    std::string type;    // a --type name; empty: from OUT's extension
    std::optional<double> gain_db;  // --gain
    bool match_loudness = false;
    // --level: the effect matched to the plain down-mix's loudness, with the
    // true-peak limiter (default), or the library's own level, bit for bit.
    ulo_front::level_mode level = ulo_front::level_mode::matched;
    bool level_given = false;
    std::optional<int32_t> strategy;
    int32_t mode = 0;
    std::string preset;  // empty: the preset that suits the strategy
    std::vector<ulo_front::field_setting> sets;
    bool print_config = false;
    bool fade_in = false;
    bool fade_out = false;
    bool quiet = false;
    bool no_resample = false;
    bool dither = false;         // TPDF dither for integer outputs narrower than 24 bits
    std::optional<int> quality;  // --quality 0 to 10, lossy outputs only
    long block = 256;
    sample_format format = sample_format::like_input;
};

// Parses argv. On bad usage, error holds the one-line reason.
struct parsed {
    options opt;
    std::string error;
};
parsed parse_command_line(int argc, char **argv);

// The help text printed by --help.
std::string help_text();

// The presets live in the front-end layer.
using ulo_front::find_preset;
using ulo_front::preset;
using ulo_front::presets;

// Builds the record: the preset (or the one that suits the strategy), then
// --strategy, then every --set in command-line order. ch_mask and
// sample_rate come from the caller. On a bad --set, error holds the reason.
struct built_config {
    vs_info info{};
    std::string preset_name;
    std::string error;
};
built_config build_config(const options &opt, uint32_t ch_mask, int32_t sample_rate);

// The record in readable form, one field a line, both modes side by side.
std::string describe_config(const vs_info &info, int32_t mode, const std::string &preset_name);

}  // namespace render
