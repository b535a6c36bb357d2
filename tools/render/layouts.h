// The renderer's door between what a container says of its channels and the
// effect's channel bits. The channel table, its names, the named layouts and
// the parser of "FL FR ..." lists are the front-end layer's
// (common/channels.h); here a container's words for its channels (libsndfile's
// SF_CHANNEL_MAP_* positions, a WAVE channel mask, a list of names) become
// channel bits, once, through one table, and a file's channels become the
// effect's mask together with the permutation that puts them into the mask's
// ascending bit order. Which channels are unknown or given twice is the
// front-end layer's check (ulo_front::route_channels); this door words it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace render {

// The place a file gives one of its channels: the effect's channel bit
// there, or 0 with the kind of place the effect has no channel for
// ("height", "ambisonic", "front left of centre", "mono", "unknown"), which
// messages name.
struct channel_position {
    uint32_t bit = 0;
    const char *kind = "unknown";
};
using channel_positions = std::vector<channel_position>;

// The positions of a list of the front-end layer's channel names ("FL FR
// FC", common/channels.h), in order.
channel_positions positions_of(std::string_view names);

// The positions of a --layout name, or nothing for an unknown name.
std::optional<channel_positions> positions_for_name(const std::string &name);

// The --layout names of layouts with this many channels, in list order.
std::vector<std::string> input_layouts_with(int channels);

// The channel positions implied by a channel count alone, where that is
// unambiguous (1 mono, 2 stereo, 6 5.1, 8 7.1).
std::optional<channel_positions> positions_for_count(int channels);

// The channel positions of an Ogg Vorbis or Opus stream of this many
// channels, in Vorbis order (5.1: FL FC FR BL BR LFE; 7.1: FL FC FR SL SR
// BL BR LFE); nothing for counts the Vorbis order does not define.
std::optional<channel_positions> vorbis_positions(int channels);

// libsndfile's channel map (SF_CHANNEL_MAP_* values, one per file channel,
// as SFC_GET_CHANNEL_MAP_INFO gives it). A file's only channel, called mono,
// is its centre.
channel_positions positions_for_sndfile_map(std::span<const int> map);

// A WAVE channel mask (bit 0 FL, 1 FR, 2 FC, 3 LFE, 4 BL, 5 BR, 6 FLC,
// 7 FRC, 8 BC, 9 SL, 10 SR, 11 to 17 heights) as positions in ascending bit
// order, one per channel: channels past the mask's bits are of no known
// position, bits past the channels are left out.
channel_positions positions_for_mask(uint64_t mask, int channels);

// The libsndfile position a file written here gives the effect's channel
// `bit` (SF_CHANNEL_MAP_LEFT for FL, ...), from the same table.
int sndfile_position(uint32_t bit);

// The effect's channel bits of a file's positions, one per channel.
std::vector<uint32_t> position_bits(const channel_positions &positions);

// A file's positions turned into a mask and a permutation: order[k] is the
// file channel that carries the k-th channel of the mask in ascending bit
// order. A side pair without a back pair plays the rear pair (5.1 side, 6.1
// and quad with side channels are common in files). A single centre channel
// becomes stereo with left equal to right: the order names that channel
// twice. Fails with a reason for a position the effect has no channel for,
// or for a channel given twice.
struct mapped_layout {
    uint32_t mask = 0;
    std::vector<int> order;
    std::string error;  // empty on success
};
mapped_layout map_channels(const channel_positions &positions);

}  // namespace render
