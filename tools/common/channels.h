// The channel layouts the effect takes: their masks, names and channels.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "ulo_vs.h"

namespace ulo_front {

inline constexpr uint32_t kMaskStereo = ULO_VS_CH_FL | ULO_VS_CH_FR;
// Most channels of an accepted layout (7.1).
inline constexpr int kMaxChannels = 8;

struct layout {
    const char *name;
    uint32_t mask;
};

// Every mask the effect takes, each once, with its usual name: stereo,
// quad, quad+lfe, 4.0, 4.1, 5.0, 5.1, 6.0, 6.1, 7.0, 7.1.
std::span<const layout> effect_layouts();

// The name of an accepted mask ("5.1"), or the mask in hex ("0x7f").
std::string layout_name(uint32_t mask);

// "stereo, quad, ..., 7.1": the names, for messages.
std::string layout_list();

// The channels of a mask in ascending bit order (their order within an
// interleaved frame), e.g. "FL FR FC LFE BL BR".
std::string channel_names(uint32_t mask);

// Short name of one channel bit ("FL"), or "?" for a bit the effect has
// no channel for.
const char *channel_name(uint32_t bit);

// Number of bits set.
int channel_count(uint32_t mask);

}  // namespace ulo_front
