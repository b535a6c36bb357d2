// The tool's own look at an input file's header, for the damage libsndfile
// passes over quietly: it shortens audio that the end of the file cuts off
// to what is there, reads on when a WAV header's frame size contradicts its
// channels and sample size, and for a rate it cannot store only says that
// its own record is incomplete.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace render {

struct header_facts {
    // The file ends inside its header or before the end of the audio the
    // header announces (WAV and RIFX, RF64, W64, AIFF, CAF, AU, FLAC metadata).
    bool cut_short = false;
    // How a WAV header contradicts itself, in words; empty if it does not.
    std::string inconsistency;
    // The sample rate a WAV header states, as stored.
    std::optional<uint32_t> rate;
    // The format tag of a WAV header (1 PCM, 3 float, 0x55 MPEG layer 3, ...).
    uint32_t wav_tag = 0;
    // A chunk of odd size with no pad byte after it, in words; the chunks
    // after it cannot be found. Empty if there is none.
    std::string unpadded;
    // A FLAC file's total length in frames as STREAMINFO states it (0:
    // unknown, as writers to a pipe leave it); nothing for other files.
    std::optional<uint64_t> flac_total;
};

// Looks at the file's header; a file it does not recognise gives no facts.
header_facts examine_header(const std::string &path);

}  // namespace render
