// WAV ("RIFF"), its big-endian twin RIFX and RF64: the header check and the
// lengths libsndfile is given. libsndfile reads their channel mask itself.
#include <sndfile.h>

#include <algorithm>

#include "formats/container.h"

namespace render {

void check_fmt(const std::string &b, header_facts &facts, bool big_endian) {
    if (b.size() < 16) return;
    const uint64_t tag = number(b, 0, 2, big_endian), channels = number(b, 2, 2, big_endian);
    const uint64_t frame = number(b, 12, 2, big_endian), bits = number(b, 14, 2, big_endian);
    facts.rate = static_cast<uint32_t>(number(b, 4, 4, big_endian));
    facts.wav_tag = static_cast<uint32_t>(tag);
    // Integer, float and extensible samples fill whole bytes. Zero channels
    // or bits libsndfile refuses itself; other codings have frames of their own.
    if ((tag == 1 || tag == 3 || tag == 0xfffe) && channels > 0 && bits > 0) {
        const uint64_t want = channels * ((bits + 7) / 8);
        if (frame != want)
            facts.inconsistency = counted(channels, "channel", "channels") + " of " + counted(bits, "bit", "bits") +
                                  " take " + counted(want, "byte", "bytes") + " a frame, it says " +
                                  std::to_string(frame);
    }
}

namespace {

// "RIFF"/"RF64", length, "WAVE", then chunks of a 4-byte id and a 4-byte
// length. In RF64 the lengths that do not fit are 0xffffffff and the ds64
// chunk holds them. "RIFX" is the same with big-endian numbers.
void examine_wav(const byte_reader &f, header_facts &facts) {
    const std::string h = f.at(0, 12);
    if (h.size() < 12) {
        facts.cut_short = true;
        return;
    }
    if (h.compare(8, 4, "WAVE") != 0) return;
    const bool rf64 = h.compare(0, 4, "RF64") == 0;
    const bool big = h.compare(0, 4, "RIFX") == 0;
    const chunk_walk w = walk_chunks(f, {12, 4, 4, big, false, 2, "data"});
    note_unpadded(w, facts);
    uint64_t riff = number(h, 4, 4, big), data = 0;
    size_t width = 4;
    for (const chunk &c : w.chunks) {
        if (c.id == "fmt ") check_fmt(f.at(c.body, std::min<uint64_t>(c.size, 16)), facts, big);
        const std::string d = c.id == "ds64" && rf64 ? f.at(c.body, 16) : "";
        if (d.size() == 16) {
            riff = number(d, 0, 8, false);
            data = number(d, 8, 8, false);
            width = 8;
        }
    }
    if (w.unpadded) return;
    if (ends_before_audio(f, w, 8, riff, width)) {
        facts.cut_short = true;
    } else if (w.audio) {
        const chunk &c = w.chunks.back();
        const bool wide = width == 8 && c.size == 0xffffffff;
        facts.audio_at = c.body;
        facts.audio_size = wide ? data : c.size;
        facts.audio_to_end = wide ? data == 0 || placeholder(data, 8)
                                  : placeholder(c.size, 4) || c.size == 0 || placeholder(riff, width);
        // A length the audio runs past or falls short of is no promise.
        facts.cut_short = !facts.audio_to_end &&
                          (wide ? ends_before(f, c.body, data, 8) : ends_before(f, c.body, c.size, 4));
        if (rf64 && wide && data == 0) {
            for (const chunk &d : w.chunks)
                if (d.id == "ds64") facts.rf64_ds64_unset = d.body;
        }
    }
}

// Audio that runs to the end (a placeholder length, or a real one that a
// placeholder RIFF length contradicts), in a file or a stream that is all in
// memory: libsndfile's "to the end of the file" in the data length.
bool patch_riff(const header_facts &hdr, byte_source &src, uint64_t) {
    if (src.whole() && hdr.audio_to_end && hdr.audio_at && *hdr.audio_at >= 8)
        src.patch(*hdr.audio_at - 4, std::string(4, '\xff'));
    return false;
}

// An RF64 stream's lengths left at 0 in its ds64 chunk: the audio runs to
// the end, which a whole file shows.
bool patch_rf64(const header_facts &hdr, byte_source &src, uint64_t) {
    if (hdr.rf64_ds64_unset && src.whole() && hdr.audio_at) {
        src.patch(*hdr.rf64_ds64_unset, number_bytes(src.size() - 8, 8, false));
        src.patch(*hdr.rf64_ds64_unset + 8, number_bytes(src.size() - *hdr.audio_at, 8, false));
    }
    return false;
}

}  // namespace

// libsndfile streams RF64 wrongly: an RF64 stream is copied into a file.
const input_container kWave{.magic = "RIFF", .major = SF_FORMAT_WAV, .streams = true, .raw_endian = SF_ENDIAN_LITTLE,
                      .examine = examine_wav, .patch = patch_riff};
const input_container kRifx{.magic = "RIFX", .major = SF_FORMAT_WAV, .streams = true, .raw_endian = SF_ENDIAN_BIG,
                      .examine = examine_wav, .patch = patch_riff};
const input_container kRf64{.magic = "RF64", .major = SF_FORMAT_RF64, .examine = examine_wav, .patch = patch_rf64};

}  // namespace render
