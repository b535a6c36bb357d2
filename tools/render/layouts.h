// Channel layouts of the renderer: the names a user may give, the channel
// masks the effect takes, and the mapping from a file's channel map to a mask
// together with the permutation that puts the file's channels into the
// mask's ascending bit order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace render {

struct layout_name {
    const char *name;
    uint32_t mask;
};

// The effect's layouts by mask, the canonical name of each mask first.
const std::vector<layout_name> &layout_names();

// The layouts --layout takes: ffmpeg's names and channel orders (its
// "6.1" is FL FR FC LFE BC SL SR, its "6.1(back)" FL FR FC LFE BL BR BC),
// then the tool's own quad+lfe, surround and surround+lfe.
struct input_layout {
    const char *name;
    const char *channels;  // in file order, e.g. "FL FR FC LFE BC SL SR"
};
const std::vector<input_layout> &input_layouts();

// "mono, stereo, quad, ...": the names --layout takes, for messages.
std::string input_layout_list();

// The file channel positions (SF_CHANNEL_MAP_* values) of a --layout name,
// or nothing for an unknown name.
std::optional<std::vector<int>> positions_for_name(const std::string &name);

// The canonical name of an accepted mask ("5.1"), or the mask in hex.
std::string name_for_mask(uint32_t mask);

// The channels of a mask in ascending bit order, e.g. "FL FR FC LFE BL BR".
std::string channel_list(uint32_t mask);

// Number of bits set.
int channel_count(uint32_t mask);

// "stereo, quad, quad+lfe, 4.0, ..." : the canonical names, for messages.
std::string accepted_list();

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
