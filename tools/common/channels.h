// The channel layouts the effect takes: their masks, names and channels.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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

// The bit of a short channel name ("SL"), 0 for a name the effect has no
// channel for.
uint32_t channel_bit(std::string_view name);

// The bits of a list of short names separated by single spaces ("FL FR
// FC"), one per name in order (0 for a name the effect has no channel for).
std::vector<uint32_t> channel_bits(std::string_view names);

// The input layouts by name: ffmpeg's names and channel orders (its "6.1"
// is FL FR FC LFE BC SL SR, its "6.1(back)" FL FR FC LFE BL BR BC), every
// one whose channels the effect takes, then the renderer's own names
// quad+lfe, surround and surround+lfe. Every front-end that names layouts
// (the renderer's --layout, the plugin list, the response meter) reads
// this one table.
struct named_layout {
    const char *name;
    const char *channels;  // in the order of an interleaved frame, e.g. "FL FR FC LFE BC SL SR"
    bool ffmpeg;           // ffmpeg's own name for these channels in this order
};
std::span<const named_layout> named_layouts();
const named_layout *find_named_layout(std::string_view name);

// "mono, stereo, quad, ...": every name of the table, for messages.
std::string named_layout_list();

// The channel bits of a layout, one per channel in frame order.
std::vector<uint32_t> layout_bits(const named_layout &l);

// Why a list of channels cannot be routed: a channel the effect has none
// for, or one given twice.
enum class channel_fault { none, unknown, twice };

// How the channels of a frame reach the effect. The effect takes its
// channels in ascending bit order of `mask`; order[k] is the input channel
// that carries the k-th of them. A side pair without a back pair plays the
// rear pair; a single centre channel (mono) plays both sides of stereo, so
// its order names that channel twice.
struct channel_route {
    uint32_t mask = 0;    // 0: the channels cannot be routed (see error)
    int inputs = 0;       // channels per input frame
    int count = 0;        // channels per effect frame: channel_count(mask)
    int order[9] = {};    // one for each channel the effect has
    std::string error;    // empty on success
    channel_fault fault = channel_fault::none;
    int failed = -1;      // the input channel (from 0) the fault is in; -1 without one
};
// `bits` holds one channel bit per input channel (0 for a channel the
// effect has none for). Fails at the first unknown channel or channel given
// twice (for the second time), in input order: `fault` says which, `failed`
// where, `error` in words that name the channel, for front-ends that word
// it no other way. The mask may still be one the effect refuses (effect_layouts()
// lists those it takes; the record check says why).
channel_route route_channels(std::span<const uint32_t> bits);
channel_route route_layout(const named_layout &l);

}  // namespace ulo_front
