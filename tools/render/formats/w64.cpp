// Sony Wave64: the header check (with sox's header sent again) and the
// lengths libsndfile is given. libsndfile reads its channel mask itself.
#include <sndfile.h>

#include <algorithm>

#include "formats/container.h"

namespace render {

namespace {

const std::string kRiffGuid("riff\x2e\x91\xcf\x11\xa5\xd6\x28\xdb\x04\xc1\x00\x00", 16);

// GUIDs ("riff", "wave", "fmt ", "data", ...) and 8-byte lengths that count
// the chunk's own 24-byte header, chunks 8-byte aligned. A writer that
// could not seek back (sox) may send its whole header again where the audio
// of the first one starts; the first header's data chunk is then seen as a
// 'junk' chunk that reaches into the second header.
void examine_w64(const byte_reader &f, header_facts &facts) {
    if (f.at(0, 8) != kRiffGuid.substr(0, 8)) return;
    const std::string h = f.at(0, 40);
    if (h.size() < 40) {
        facts.cut_short = true;
        return;
    }
    if (h.compare(24, 4, "wave") != 0) return;
    constexpr int kMaxHeaders = 4;
    uint64_t first = 40;
    for (int n = 0; n < kMaxHeaders; ++n) {
        const chunk_walk w = walk_chunks(f, {first, 16, 8, false, true, 8, "data"});
        for (const chunk &c : w.chunks)
            if (c.id == "fmt ") check_fmt(f.at(c.body, std::min<uint64_t>(c.size, 16)), facts);
        const uint64_t riff = number(h, 16, 8, false);
        if (ends_before_audio(f, w, 0, riff, 8)) {
            facts.cut_short = true;
            return;
        }
        if (!w.audio) return;
        const chunk &d = w.chunks.back();
        const bool open = placeholder(d.size, 8) || d.size == 0 || placeholder(riff, 8) || riff == 0;
        if (open && f.at(d.body, 16) == kRiffGuid && f.at(d.body + 24, 4) == "wave") {
            // 'junk' has the GUID of 'data' but for its first four bytes.
            const uint64_t span = d.body + 40 - (d.body - 24);
            facts.patches.push_back({d.body - 24, "junk" + f.at(d.body - 20, 12) + number_bytes(span, 8, false)});
            first = d.body + 40;
            continue;
        }
        facts.cut_short = !open && ends_before(f, d.body, d.size, 8);
        facts.audio_at = d.body;
        facts.audio_size = d.size;
        facts.audio_to_end = open;
        if (open) facts.trailer = kRiffGuid;
        return;
    }
}

// Audio that runs to the end, in a file or a stream that is all in memory:
// the data chunk's length (which counts its own header) to the end.
bool patch_w64(const header_facts &hdr, byte_source &src, uint64_t view_length) {
    if (src.whole() && hdr.audio_to_end && hdr.audio_at && *hdr.audio_at >= 8)
        src.patch(*hdr.audio_at - 8, number_bytes(view_length - *hdr.audio_at + 24, 8, false));
    return false;
}

}  // namespace

const input_container kW64{.magic = "riff", .major = SF_FORMAT_W64, .streams = true, .raw_endian = SF_ENDIAN_LITTLE,
                     .hide_after_audio = true, .examine = examine_w64, .patch = patch_w64};

}  // namespace render
