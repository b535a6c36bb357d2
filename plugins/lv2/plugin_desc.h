// What the bundle's plugins are: one for each layout of the front-end
// layer's table that carries ffmpeg's name, its audio inputs in that
// layout's channel order, and their controls. The plugin code and the
// program that writes the bundle's Turtle both read this, so the two cannot
// disagree.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/channels.h"
#include "ulo_vs.h"

namespace ulo_lv2 {

inline constexpr const char *kUriBase = "urn:orbisphonic:lv2:";

// The LV2 words for one input channel.
struct channel_port {
    uint32_t bit;             // the channel's bit in the effect's mask
    const char *symbol;       // in_fl, ...
    const char *name;         // "Front left"
    const char *designation;  // port-groups designation, without prefix
};
// The channel's words; bit must be one the effect has.
const channel_port &port_for_channel(uint32_t bit);

struct plugin_desc {
    std::string id;        // the layout's name, the URI's last part: "5.1(side)" -> urn:...:5.1(side)
    std::string label;     // "5.1(side)"
    uint32_t mask = 0;     // the effect's channel mask, LFE included
    const char *group = nullptr;  // standard port-groups class with these inputs in this order, or null
    std::vector<const channel_port *> inputs;  // the input ports in order
    ulo_front::channel_route route;            // input port -> effect channel
    std::string uri() const { return kUriBase + id; }
    int channels() const { return static_cast<int>(inputs.size()); }
};

// Every plugin of the bundle, in lv2_descriptor's order.
const std::vector<plugin_desc> &plugins();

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
    level_match,
};

// choice: an integer with named values (lv2:integer, lv2:enumeration);
// decibel: a float in dB, with no named values, so that every host offers
// the whole range (GStreamer turns a port with integer-valued scale points
// into an enumeration of just those values).
enum class control_kind { choice, decibel };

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
    const char *designation = nullptr;  // lv2: designation, without prefix, if any
};

// Trims at their lowest value switch the gain off.
inline constexpr float kTrimMinDb = -40.0f;

inline constexpr scale_point kStrategyPoints[] = {
    {0, "Headphones"}, {1, "Loudspeakers"}, {3, "Pass-through"}};
inline constexpr scale_point kPresetPoints[] = {
    {0, "Matching the strategy"}, {1, "Headphone"}, {2, "Speaker"}};
inline constexpr scale_point kModePoints[] = {{0, "Mode 0 (standard)"}, {1, "Mode 1 (wide)"}};
// The on/off switch is an integer 0 or 1 with the two values named
// (lv2:enabled's range is an integer) rather than lv2:toggled, whose
// default GStreamer's wrapper ignores (it would start switched off).
inline constexpr scale_point kEnabledPoints[] = {{0, "Off"}, {1, "On"}};

inline constexpr control_port kControls[] = {
    {control::enabled, "enabled", "Enabled", control_kind::choice, 0, 1, 1, kEnabledPoints,
     "Off: the effect fades out and the plugin passes a plain stereo down-mix of its inputs.", false, "enabled"},
    {control::strategy, "strategy", "Strategy", control_kind::choice, 0, 3, 0, kStrategyPoints,
     "Headphones: binaural rendering. Loudspeakers: crosstalk-shaped rendering for a pair of "
     "loudspeakers. Pass-through: the input unchanged.",
     true},
    {control::preset, "preset", "Preset", control_kind::choice, 0, 2, 0, kPresetPoints,
     "The settings the trims below start from; by default those made for the strategy.", true},
    {control::mode, "mode", "Mode", control_kind::choice, 0, 1, 0, kModePoints,
     "Mode 1 is the preset's wider setting, with surround enhancement.", false},
    {control::front_ambience, "front_ambience", "Front ambience", control_kind::decibel, kTrimMinDb, 12, 0, {},
     "Reverberant part of the front pair, in dB from the preset (lowest: off).", false},
    {control::rear_ambience, "rear_ambience", "Rear ambience", control_kind::decibel, kTrimMinDb, 12, 0, {},
     "Reverberant part of the rear pair, in dB from the preset (lowest: off).", false},
    {control::direct, "direct", "Direct sound", control_kind::decibel, kTrimMinDb, 12, 0, {},
     "Delayed dry signal mixed into the output, in dB from the preset (lowest: off).", false},
    {control::crossfeed, "crossfeed", "Crossfeed", control_kind::decibel, kTrimMinDb, 12, 0, {},
     "Opposite-side signal, in dB from the preset (lowest: off).", false},
    {control::effect_level, "effect_level", "Effect level", control_kind::decibel, kTrimMinDb, 12, 0, {},
     "The effect's own output gain, in dB from the preset. Above 0 dB loud material may reach the effect's "
     "24-bit limit; raise the output gain instead.",
     false},
    {control::output_gain, "output_gain", "Output gain", control_kind::decibel, -40, 24, 0, {},
     "Gain after the effect, in dB, in floating point (nothing clips inside the plugin).", false},
    {control::level_match, "level_match", "Level matching", control_kind::choice, 0, 1, 1, kEnabledPoints,
     "On: the effect plays as loud as the plain down-mix it fades to when switched off (a gain measured for the "
     "preset, strategy, mode, rate and layout), through a true-peak limiter at -1 dBTP. Off: the effect's own, "
     "quieter level. The limiter stays in either way, and so does the latency.",
     false},
};

inline bool has_control(const plugin_desc &p, const control_port &c) {
    return !c.stereo_only || p.mask == ulo_front::kMaskStereo;
}

}  // namespace ulo_lv2
