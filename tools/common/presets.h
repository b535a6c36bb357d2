// The presets: complete vs_info settings for both modes, chosen by name.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "ulo_vs.h"

namespace ulo_front {

struct preset {
    const char *name;
    const char *summary;
    vs_info info;  // ch_mask and sample_rate are filled in from the input
    // Multichannel input sums more channels into each output: its output
    // gain replaces info.post_gain when the input is not stereo.
    int16_t post_gain_multich[2];
};

// headphone, then speaker.
std::span<const preset> presets();
const preset *find_preset(std::string_view name);

// "headphone, speaker": the names, for messages.
std::string_view preset_names();

// The preset that suits a strategy: speaker for the loudspeaker
// strategies, headphone otherwise.
const preset &preset_for_strategy(int32_t strategy);

// The preset's record for input of this channel mask and rate: the
// multichannel output gain where the input is not stereo.
vs_info preset_record(const preset &p, uint32_t ch_mask, int32_t sample_rate);

}  // namespace ulo_front
