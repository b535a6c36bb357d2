// Sun/NeXT AU (".snd"): the header check. It stores no channel layout.
#include <sndfile.h>

#include "formats/container.h"

namespace render {

namespace {

// ".snd", offset of the audio, its length (0xffffffff: unknown), coding,
// rate and channels, all 4-byte big-endian.
void examine_au(const byte_reader &f, header_facts &facts) {
    const std::string h = f.at(0, 24);
    if (h.size() < 24) {
        facts.cut_short = true;
    } else {
        facts.cut_short = ends_before(f, number(h, 4, 4, true), number(h, 8, 4, true), 4);
        facts.audio_at = number(h, 4, 4, true);
        facts.audio_size = number(h, 8, 4, true);
        facts.audio_to_end = placeholder(facts.audio_size, 4);
    }
}

}  // namespace

const input_container kAu{.magic = ".snd", .major = SF_FORMAT_AU, .streams = true, .raw_endian = SF_ENDIAN_BIG,
                    .examine = examine_au};

}  // namespace render
