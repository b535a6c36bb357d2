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

// Every name --layout accepts, the canonical name of each mask first.
const std::vector<layout_name> &layout_names();

// The mask for a --layout name, or nothing for an unknown name.
std::optional<uint32_t> mask_for_name(const std::string &name);

// The canonical name of an accepted mask ("5.1"), or the mask in hex.
std::string name_for_mask(uint32_t mask);

// The channels of a mask in ascending bit order, e.g. "FL FR FC LFE BL BR".
std::string channel_list(uint32_t mask);

// Number of bits set.
int channel_count(uint32_t mask);

// "stereo, quad, quad+lfe, 4.0, ..." : the canonical names, for messages.
std::string accepted_list();

// The layout implied by a channel count alone, where that is unambiguous
// (2 stereo, 4 quad, 6 5.1, 8 7.1).
std::optional<uint32_t> mask_for_count(int channels);

// A file's channel map (libsndfile SF_CHANNEL_MAP_* values, one per file
// channel) turned into a mask and a permutation: order[k] is the file
// channel that carries the k-th channel of the mask in ascending bit order.
// A side pair without a back pair plays the rear pair (5.1 side, 6.1 and quad
// with side channels are common in files). Fails with a reason for positions
// the effect has no channel for, or for a position given twice.
struct mapped_layout {
    uint32_t mask = 0;
    std::vector<int> order;
    std::string error;  // empty on success
};
mapped_layout map_channels(const std::vector<int> &file_map);

}  // namespace render
