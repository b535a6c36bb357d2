// The renderer's door between libsndfile's channel positions and the
// effect's channel bits. The channel table, its names, the named layouts
// and the parser of "FL FR ..." lists are the front-end layer's
// (common/channels.h); here those names become a file's positions, and a
// file's positions become the effect's mask together with the permutation
// that puts the file's channels into the mask's ascending bit order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace render {

// The file channel positions (SF_CHANNEL_MAP_* values) of a list of the
// front-end layer's channel names ("FL FR FC", common/channels.h), in order.
std::vector<int> positions_of(std::string_view names);

// The file channel positions (SF_CHANNEL_MAP_* values) of a --layout name,
// or nothing for an unknown name.
std::optional<std::vector<int>> positions_for_name(const std::string &name);

// The --layout names of layouts with this many channels, in list order.
std::vector<std::string> input_layouts_with(int channels);

// The channel positions implied by a channel count alone, where that is
// unambiguous (1 mono, 2 stereo, 6 5.1, 8 7.1).
std::optional<std::vector<int>> positions_for_count(int channels);

// The channel positions of an Ogg Vorbis or Opus stream of this many
// channels, in Vorbis order (5.1: FL FC FR BL BR LFE; 7.1: FL FC FR SL SR
// BL BR LFE); nothing for counts the Vorbis order does not define.
std::optional<std::vector<int>> vorbis_positions(int channels);

// A file's channel map (libsndfile SF_CHANNEL_MAP_* values, one per file
// channel) turned into a mask and a permutation: order[k] is the file
// channel that carries the k-th channel of the mask in ascending bit order.
// A side pair without a back pair plays the rear pair (5.1 side, 6.1 and quad
// with side channels are common in files). A single mono or centre channel
// becomes stereo with left equal to right: the order names that channel
// twice. Fails with a reason for positions the effect has no channel for, or
// for a position given twice.
struct mapped_layout {
    uint32_t mask = 0;
    std::vector<int> order;
    std::string error;  // empty on success
};
mapped_layout map_channels(const std::vector<int> &file_map);

}  // namespace render
