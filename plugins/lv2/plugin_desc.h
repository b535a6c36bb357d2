// What the bundle's plugins are: one per input layout the effect takes,
// their audio ports in the layout's channel order and their controls. The
// plugin code and the program that writes the bundle's Turtle both read
// this table, so the two cannot disagree.
#pragma once

#include <cstdint>
#include <span>

#include "ulo_vs.h"

namespace ulo_lv2 {

inline constexpr const char *kUriBase = "urn:orbisphonic:lv2:";

struct channel_port {
    uint32_t bit;             // the channel's bit in the effect's mask
    const char *symbol;       // in_fl, ...
    const char *name;         // "Front left"
    const char *designation;  // port-groups designation, without prefix
};

inline constexpr channel_port kChannels[] = {
    {ULO_VS_CH_FL, "in_fl", "Front left", "left"},
    {ULO_VS_CH_FR, "in_fr", "Front right", "right"},
    {ULO_VS_CH_FC, "in_fc", "Front centre", "center"},
    {ULO_VS_CH_LFE, "in_lfe", "LFE", "lowFrequencyEffects"},
    {ULO_VS_CH_BL, "in_bl", "Back left", "rearLeft"},
    {ULO_VS_CH_BR, "in_br", "Back right", "rearRight"},
    {ULO_VS_CH_BC, "in_bc", "Back centre", "rearCenter"},
    {ULO_VS_CH_SL, "in_sl", "Side left", "sideLeft"},
    {ULO_VS_CH_SR, "in_sr", "Side right", "sideRight"},
};

struct plugin_desc {
    const char *id;       // URI suffix and bundle-wide name: "5.1" -> urn:...:5.1
    const char *label;    // "5.1"
    uint32_t mask;        // the effect's channel mask, LFE included
    const char *group;    // standard port-groups class of the inputs, or nullptr
};

inline constexpr plugin_desc kPlugins[] = {
    {"stereo", "stereo", 0x003, "StereoGroup"},
    {"quad", "quad", 0x03b, nullptr},
    {"4.0", "4.0", 0x10f, nullptr},
    {"5.1", "5.1", 0x03f, "FivePointOneGroup"},
    {"6.1", "6.1", 0x13f, nullptr},
    {"7.1", "7.1", 0x63f, "SevenPointOneGroup"},
};

// Controls, in port order after the audio ports (inputs, then the two
// outputs). strategy and preset exist on the stereo plugin only: the
// loudspeaker strategy and pass-through take stereo input only, and the
// speaker preset is made for them.
enum class control {
    enabled,
    strategy,
    preset,
    mode,
    front_ambience,
    rear_ambience,
    direct,
    crossfeed,
    effect_level,
    output_gain,
};

enum class control_kind { toggle, choice, decibel };

struct scale_point {
    float value;
    const char *label;
};

struct control_port {
    control id;
    const char *symbol;
    const char *name;
    control_kind kind;
    float min, max, def;
    std::span<const scale_point> points;
    const char *comment;
    bool stereo_only;
};

// Trims at their lowest value switch the gain off.
inline constexpr float kTrimMinDb = -40.0f;

inline constexpr scale_point kStrategyPoints[] = {
    {0, "Headphones"}, {1, "Loudspeakers"}, {3, "Pass-through"}};
inline constexpr scale_point kPresetPoints[] = {
    {0, "Matching the strategy"}, {1, "Headphone"}, {2, "Speaker"}};
inline constexpr scale_point kModePoints[] = {{0, "Mode 0 (standard)"}, {1, "Mode 1 (wide)"}};
inline constexpr scale_point kTrimPoints[] = {{kTrimMinDb, "Off"}, {0, "Preset"}};

inline constexpr control_port kControls[] = {
    {control::enabled, "enabled", "Enabled", control_kind::toggle, 0, 1, 1, {},
     "Off: the effect fades out and the plugin passes a plain stereo down-mix of its inputs.", false},
    {control::strategy, "strategy", "Strategy", control_kind::choice, 0, 3, 0, kStrategyPoints,
     "Headphones: binaural rendering. Loudspeakers: crosstalk-shaped rendering for a pair of "
     "loudspeakers. Pass-through: the input unchanged.",
     true},
    {control::preset, "preset", "Preset", control_kind::choice, 0, 2, 0, kPresetPoints,
     "The settings the trims below start from; by default those made for the strategy.", true},
    {control::mode, "mode", "Mode", control_kind::choice, 0, 1, 0, kModePoints,
     "Mode 1 is the preset's wider setting, with surround enhancement.", false},
    {control::front_ambience, "front_ambience", "Front ambience", control_kind::decibel, kTrimMinDb, 12, 0,
     kTrimPoints, "Reverberant part of the front pair, in dB from the preset (lowest: off).", false},
    {control::rear_ambience, "rear_ambience", "Rear ambience", control_kind::decibel, kTrimMinDb, 12, 0,
     kTrimPoints, "Reverberant part of the rear pair, in dB from the preset (lowest: off).", false},
    {control::direct, "direct", "Direct sound", control_kind::decibel, kTrimMinDb, 12, 0, kTrimPoints,
     "Delayed dry signal mixed into the output, in dB from the preset (lowest: off).", false},
    {control::crossfeed, "crossfeed", "Crossfeed", control_kind::decibel, kTrimMinDb, 12, 0, kTrimPoints,
     "Opposite-side signal, in dB from the preset (lowest: off).", false},
    {control::effect_level, "effect_level", "Effect level", control_kind::decibel, kTrimMinDb, 12, 0,
     kTrimPoints,
     "The effect's own output gain, in dB from the preset. Above 0 dB loud material may reach the effect's "
     "24-bit limit; raise the output gain instead.",
     false},
    {control::output_gain, "output_gain", "Output gain", control_kind::decibel, -40, 24, 0, {},
     "Gain after the effect, in dB, in floating point (nothing clips inside the plugin).", false},
};

inline int channel_count(uint32_t mask) { return __builtin_popcount(mask); }
inline bool has_control(const plugin_desc &p, const control_port &c) { return !c.stereo_only || p.mask == 0x3; }

}  // namespace ulo_lv2
