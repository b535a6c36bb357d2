// The channel map a file stores, wherever its container keeps one: WAV's
// channel mask (libsndfile reads it), FLAC's WAVEFORMATEXTENSIBLE_CHANNEL_MASK
// comment (or FLAC's own order for its channel count), the channel layout
// chunk of CAF and AIFF.
#pragma once

#include <sndfile.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "header_check.h"

namespace render {

// A WAVE channel mask (bit 0 FL, 1 FR, 2 FC, 3 LFE, 4 BL, 5 BR, 6 FLC,
// 7 FRC, 8 BC, 9 SL, 10 SR, 11 and up heights) as libsndfile positions in
// ascending bit order, one per channel: channels past the mask's bits are
// of no known position, bits past the channels are left out.
std::vector<int> positions_for_mask(uint64_t mask, int channels);

// A channel map as read from a file: the positions in file order, or
// nothing where the file stores none; `error` says in words how a stored
// map contradicts the file (it names more or fewer channels than the file
// has, or is not a map at all), and then the file is refused.
struct stored_map {
    std::optional<std::vector<int>> positions;
    std::string error;
};

// The positions of a CoreAudio channel layout (CAF 'chan', AIFF 'CHAN':
// tag, bitmap, channel descriptions), in the channel order the writers of
// such files use; no positions for a tag this tool does not know (whose
// channel count is the file's). `id` names the chunk in messages.
stored_map positions_for_coreaudio_layout(const std::string &chunk, int channels, const char *id);

// The value of a WAVEFORMATEXTENSIBLE_CHANNEL_MASK comment as a map for
// `channels`: decimal or 0x hex digits only, no more bits than channels.
stored_map positions_for_mask_comment(const std::string &value, int channels);

// FLAC's channel orders for 1 to 8 channels, used where no mask is given.
std::optional<std::vector<int>> flac_default_positions(int channels);

// The channel map of the file `f` opened from `bytes` (major type `major`),
// in file order; no positions if the container has none. libsndfile is
// asked only where the container's own count agrees with the file's.
stored_map stored_channel_map(const byte_reader &bytes, const header_facts &hdr, SNDFILE *f,
                                                   int major, int channels);

}  // namespace render
