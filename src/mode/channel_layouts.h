// channel_layouts.h - the one table of the channel layouts the effect
// takes: which masks, and which layout each names.
#pragma once

#include <cstdint>

#include "core/vs_handle.h"

namespace ulo {

enum class input_layout : uint8_t { stereo, quad, surround, five_one, six_one, seven_one };

struct channel_layout {
    uint32_t mask;  // stereo: exactly this; the others: this with the LFE bit forced on
    input_layout layout;
};

inline constexpr uint32_t kStereoMask = ULO_VS_CH_FL | ULO_VS_CH_FR;

// The layout of an interleaved input with this channel mask, or nullptr for
// a mask the effect refuses. Stereo is taken only without the LFE bit; every
// multichannel layout with or without it; no other bit is ignored.
const channel_layout *layout_for_mask(uint32_t ch_mask);

}  // namespace ulo
