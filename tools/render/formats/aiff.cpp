// AIFF and AIFF-C: the header check, the 'CHAN' channel layout and the
// lengths libsndfile is given.
#include <sndfile.h>

#include "formats/container.h"

namespace render {

namespace {

// "FORM", length, "AIFF"/"AIFC", then big-endian chunks; SSND holds the
// audio after its offset and block size.
void examine_aiff(const byte_reader &f, header_facts &facts) {
    const std::string h = f.at(0, 12);
    if (h.size() < 12) {
        facts.cut_short = true;
        return;
    }
    if (h.compare(8, 4, "AIFF") != 0 && h.compare(8, 4, "AIFC") != 0) return;
    const chunk_walk w = walk_chunks(f, {12, 4, 4, true, false, 2, "SSND"});
    note_unpadded(w, facts);
    note_layout(w, "CHAN", facts);
    if (w.unpadded) return;
    const uint64_t form = number(h, 4, 4, true);
    if (ends_before_audio(f, w, 8, form, 4)) {
        facts.cut_short = true;
    } else if (w.audio) {
        facts.audio_at = w.chunks.back().body;
        facts.audio_size = w.chunks.back().size;
        // An SSND chunk holds its offset and block size (8 bytes) before
        // the audio: a size of 0 is no length, nor a FORM size of 0.
        facts.audio_to_end = placeholder(facts.audio_size, 4) || facts.audio_size == 0 || placeholder(form, 4) ||
                             form == 0;
        facts.cut_short = !facts.audio_to_end && ends_before(f, w.chunks.back().body, w.chunks.back().size, 4);
    }
}

// The SSND chunk starts with the audio's offset and block size.
uint64_t ssnd_audio_at(const byte_reader &bytes, uint64_t audio_at) {
    const std::string offset = bytes.at(audio_at, 4);
    return audio_at + 8 + number(offset, 0, offset.size(), true);
}

// Audio that runs to the end, in a file or a stream that is all in memory:
// the SSND length to the end, where it fits.
bool patch_aiff(const header_facts &hdr, byte_source &src, uint64_t view_length) {
    if (src.whole() && hdr.audio_to_end && hdr.audio_at && *hdr.audio_at >= 8) {
        const uint64_t to_end = view_length - *hdr.audio_at;
        if (to_end <= 0xffffffffu) src.patch(*hdr.audio_at - 4, number_bytes(to_end, 4, true));
    }
    return false;
}

std::optional<stored_map> aiff_layout(const byte_reader &bytes, const header_facts &hdr, int channels) {
    return coreaudio_layout(bytes, hdr, channels, "CHAN");
}

}  // namespace

// AIFF's samples read on raw where libsndfile stops at a placeholder; an
// AIFF-C's coding may be one raw reading does not know.
const input_container kAiff{.magic = "FORM", .form = "AIFF", .major = SF_FORMAT_AIFF, .streams = true,
                      .raw_endian = SF_ENDIAN_BIG, .audio_preamble = 8, .examine = examine_aiff,
                      .raw_audio_at = ssnd_audio_at, .patch = patch_aiff, .stored_layout = aiff_layout};
const input_container kAifc{.magic = "FORM", .major = SF_FORMAT_AIFF, .streams = true, .audio_preamble = 8,
                      .examine = examine_aiff, .patch = patch_aiff, .stored_layout = aiff_layout};

}  // namespace render
