#include "header_check.h"

#include <algorithm>
#include <vector>

namespace render {

namespace {

using file_bytes = byte_reader;

// An unsigned number of `width` bytes at b[pos], which the caller has read.
uint64_t number(const std::string &b, size_t pos, size_t width, bool big_endian) {
    uint64_t v = 0;
    for (size_t i = 0; i < width; ++i)
        v = (v << 8) | static_cast<unsigned char>(b[pos + (big_endian ? i : width - 1 - i)]);
    return v;
}

// Writers that cannot seek back to fill in a length leave a large
// placeholder there instead (0xffffffff; sox writes 0x7ffff000), and the
// audio runs to the end of the file. A length that large is no promise.
bool placeholder(uint64_t length, size_t width) {
    return width == 4 ? length >= 0x7f000000u : length >= (uint64_t{1} << 62);
}

// A stream is read on to `end` where that is within the header checks'
// reach, so that its end, if it comes first, is known.
void read_on_to(const file_bytes &f, uint64_t end) {
    if (end > 0 && end <= kHeaderReach && end <= f.size()) f.at(end - 1, 1);
}

// The file ends before `length` bytes from `from` have passed.
bool ends_before(const file_bytes &f, uint64_t from, uint64_t length, size_t width) {
    if (placeholder(length, width)) return false;
    if (length <= kHeaderReach) read_on_to(f, from + length);
    return from > f.size() || length > f.size() - from;
}

// ------------------------------------------------------------- chunks

struct chunk_rules {
    uint64_t first;           // offset of the first chunk
    size_t id_bytes;          // 4, or 16 for W64's GUIDs (told apart by their first 4 bytes)
    size_t size_bytes;        // 4 or 8
    bool big_endian;
    bool size_counts_header;  // W64
    uint64_t align;           // chunks start at multiples of this
    const char *audio;        // the chunk that holds the audio
};

struct chunk {
    std::string id;
    uint64_t body;  // offset of its contents
    uint64_t size;  // length of its contents, as the header gives it
};

struct chunk_walk {
    std::vector<chunk> chunks;  // up to and including the audio chunk
    bool cut = false;           // the end of the file cuts a chunk before the audio
    bool audio = false;         // the last of `chunks` is the audio chunk
    bool unpadded = false;      // the last of `chunks` has an odd size and no pad byte
};

// Four bytes that can be a chunk's id: printable ASCII.
bool plausible_id(const std::string &id) {
    if (id.size() != 4) return false;
    for (char c : id)
        if (c < 0x20 || c > 0x7e) return false;
    return true;
}

constexpr int kMaxChunks = 1000;  // more than any sound file has before its audio

chunk_walk walk_chunks(const file_bytes &f, const chunk_rules &r) {
    chunk_walk w;
    const size_t head = r.id_bytes + r.size_bytes;
    uint64_t pos = r.first;
    uint64_t chunk_end = 0;  // where the last chunk's contents end
    for (int n = 0; n < kMaxChunks && pos < f.size(); ++n) {
        const std::string h = f.at(pos, head);
        if (h.size() < head) {
            // A stream whose end was not known yet may end right here, after
            // its last chunk, as a file's loop would have stopped.
            w.cut = !(h.empty() && pos == f.size());
            break;
        }
        chunk c{h.substr(0, 4), pos + head, number(h, r.id_bytes, r.size_bytes, r.big_endian)};
        if (r.size_counts_header) {
            // An audio chunk's size smaller than its own header is a
            // placeholder (sox's W64 stream); other nonsense libsndfile reports.
            if (c.size < head && c.id != r.audio) break;
            c.size = c.size < head ? ~uint64_t{0} : c.size - head;
        }
        w.chunks.push_back(c);
        if (c.id == r.audio) {
            w.audio = true;
            break;
        }
        // A stream is read on to the chunk's end (as far as its head may
        // go), so that it is cut where the same bytes in a file are.
        if (c.size <= f.size() - c.body && c.size <= kHeaderReach) read_on_to(f, c.body + c.size + 1);
        if (c.size > f.size() - c.body) {
            w.cut = true;
            break;
        }
        pos = c.body + c.size;
        chunk_end = pos;
        const uint64_t aligned = pos + (r.align - pos % r.align) % r.align;
        // A writer that leaves out the pad byte after an odd-sized chunk
        // puts the next chunk where the pad byte belongs: a chunk that makes
        // sense there and none at the aligned place.
        auto sound_chunk_at = [&](uint64_t at) {
            const std::string next = f.at(at, head);
            if (next.size() < head || !plausible_id(next.substr(0, 4))) return false;
            return next.compare(0, 4, r.audio) == 0 ||
                   number(next, r.id_bytes, r.size_bytes, r.big_endian) <= f.size() - at - head;
        };
        if (aligned != pos && r.id_bytes == 4 && aligned < f.size() && !sound_chunk_at(aligned) && sound_chunk_at(pos)) {
            w.unpadded = true;
            break;
        }
        pos = aligned;
    }
    // A stream's end, found only after a chunk was passed, can cut it too.
    if (!w.cut && !w.audio && !w.unpadded && chunk_end > f.size()) w.cut = true;
    return w;
}

// A walk that reached no audio chunk and found the file ending where the
// container's own length says it goes on.
bool ends_before_audio(const file_bytes &f, const chunk_walk &w, uint64_t from, uint64_t length, size_t width) {
    return w.cut || (!w.audio && ends_before(f, from, length, width));
}

// ------------------------------------------------------------ formats

std::string counted(uint64_t n, const char *one, const char *many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// A WAVEFORMAT record: tag, channels, rate, bytes a second, frame size, bits.
void check_fmt(const std::string &b, header_facts &facts, bool big_endian = false) {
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

void note_unpadded(const chunk_walk &w, header_facts &facts) {
    if (!w.unpadded) return;
    const chunk &c = w.chunks.back();
    facts.unpadded = "its '" + c.id + "' chunk has an odd size (" + counted(c.size, "byte", "bytes") +
                     ") and no pad byte after it, so the chunks that follow cannot be found";
}

void note_layout(const chunk_walk &w, const char *id, header_facts &facts) {
    for (const chunk &c : w.chunks) {
        if (c.id == id) {
            facts.layout_at = c.body;
            facts.layout_size = c.size;
        }
    }
}

// "RIFF"/"RF64", length, "WAVE", then chunks of a 4-byte id and a 4-byte
// length. In RF64 the lengths that do not fit are 0xffffffff and the ds64
// chunk holds them. "RIFX" is the same with big-endian numbers.
void examine_wav(const file_bytes &f, header_facts &facts) {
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

// Sony Wave64: GUIDs ("riff", "wave", "fmt ", "data", ...) and 8-byte
// lengths that count the chunk's own 24-byte header, chunks 8-byte aligned.
// A writer that could not seek back (sox) may send its whole header again
// where the audio of the first one starts; the first header's data chunk is
// then seen as a 'junk' chunk that reaches into the second header.
void examine_w64(const file_bytes &f, header_facts &facts) {
    const std::string h = f.at(0, 40);
    if (h.size() < 40) {
        facts.cut_short = true;
        return;
    }
    if (h.compare(24, 4, "wave") != 0) return;
    const std::string riff_guid("riff\x2e\x91\xcf\x11\xa5\xd6\x28\xdb\x04\xc1\x00\x00", 16);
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
        if (open && f.at(d.body, 16) == riff_guid && f.at(d.body + 24, 4) == "wave") {
            // 'junk' has the GUID of 'data' but for its first four bytes.
            std::string patch = "junk";
            const uint64_t span = d.body + 40 - (d.body - 24);
            patch += f.at(d.body - 20, 12);
            for (int i = 0; i < 8; ++i) patch += static_cast<char>((span >> (8 * i)) & 0xff);
            facts.patches.push_back({d.body - 24, patch});
            first = d.body + 40;
            continue;
        }
        facts.cut_short = !open && ends_before(f, d.body, d.size, 8);
        facts.audio_at = d.body;
        facts.audio_size = d.size;
        facts.audio_to_end = open;
        if (open) facts.trailer = riff_guid;
        return;
    }
}

// "FORM", length, "AIFF"/"AIFC", then big-endian chunks; SSND holds the
// audio after its offset and block size.
void examine_aiff(const file_bytes &f, header_facts &facts) {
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

// "caff", version (1), flags, then chunks of a 4-byte type and an 8-byte
// big-endian length; a data length of -1 runs to the end of the file. A
// data chunk of 4 bytes holds only its edit count, no audio: a writer that
// could not seek back leaves that where the audio follows (sox), and may
// send its whole header again before the audio; the first header's data
// chunk is then seen as a 'free' chunk that reaches the second's.
void examine_caf(const file_bytes &f, header_facts &facts) {
    constexpr int kMaxHeaders = 4;
    uint64_t start = 0;
    for (int n = 0; n < kMaxHeaders; ++n) {
        const chunk_walk w = walk_chunks(f, {start + 8, 4, 8, true, false, 1, "data"});
        note_layout(w, "chan", facts);
        if (w.cut || f.size() == start + 8) {
            facts.cut_short = true;
            return;
        }
        if (!w.audio) return;
        const chunk &d = w.chunks.back();
        const bool empty = d.size <= 4;
        const uint64_t after = d.body + d.size;
        if (empty && f.size() > after && f.at(after, 4) == "caff") {
            // The next header: this data chunk becomes a 'free' chunk up to
            // its first chunk's start (after its 8-byte file header), so
            // that libsndfile walks on into it.
            const uint64_t id_at = d.body - 12;
            std::string patch = "free";
            const uint64_t span = after + 8 - d.body;
            for (int i = 7; i >= 0; --i) patch += static_cast<char>((span >> (8 * i)) & 0xff);
            facts.patches.push_back({id_at, patch});
            facts.layout_at.reset();
            start = after;
            continue;
        }
        // An empty data chunk followed by a chunk that fits the file (an
        // empty file with more chunks) is no placeholder.
        const std::string next = f.at(after, 12);
        const bool chunk_follows = f.size() < (uint64_t{1} << 62) && next.size() == 12 &&
                                   plausible_id(next.substr(0, 4)) && number(next, 4, 8, true) <= f.size() - after - 12;
        const bool open = placeholder(d.size, 8) || (empty && f.size() > after && !chunk_follows);
        facts.cut_short = ends_before(f, d.body, d.size, 8);
        facts.audio_at = d.body;
        facts.audio_size = d.size;
        facts.audio_to_end = open;
        if (open) facts.caf_open_size = d.body - 8;
        if (facts.audio_to_end) facts.trailer = std::string("caff\0\1\0\0", 8);  // "caff", version 1, flags
        return;
    }
}

// ".snd", offset of the audio, its length (0xffffffff: unknown), coding,
// rate and channels, all 4-byte big-endian.
void examine_au(const file_bytes &f, header_facts &facts) {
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

// "fLaC", metadata blocks (a byte whose top bit marks the last one, a
// 3-byte length; STREAMINFO first, its last 36 bits before the checksum
// the total length in samples), then the frames.
void examine_flac(const file_bytes &f, header_facts &facts) {
    uint64_t pos = 4, total = 0;
    for (int n = 0; n < kMaxChunks; ++n) {
        const std::string h = f.at(pos, 4);
        if (h.size() < 4 || number(h, 1, 3, true) > f.size() - pos - 4) {
            facts.cut_short = true;
            return;
        }
        const uint64_t length = number(h, 1, 3, true);
        const unsigned char type = static_cast<unsigned char>(h[0]);
        if (n == 0 && (type & 0x7f) == 0 && length >= 18) {
            total = number(f.at(pos + 17, 5), 0, 5, true) & 0xfffffffffu;
            facts.flac_total = total;
        }
        pos += 4 + length;
        // Samples announced and not one frame after the metadata.
        if (type & 0x80) {
            facts.cut_short = total > 0 && pos >= f.size();
            return;
        }
    }
}

}  // namespace

header_facts examine_header(const byte_reader &f) {
    header_facts facts;
    const std::string magic = f.at(0, 8);
    auto is = [&](const std::string &m) { return magic.compare(0, m.size(), m) == 0; };
    if (is("RIFF") || is("RF64") || is("RIFX"))
        examine_wav(f, facts);
    else if (is(std::string("riff\x2e\x91\xcf\x11", 8)))
        examine_w64(f, facts);
    else if (is("FORM"))
        examine_aiff(f, facts);
    else if (is("caff"))
        examine_caf(f, facts);
    else if (is(".snd"))
        examine_au(f, facts);
    else if (is("fLaC"))
        examine_flac(f, facts);
    // Where all of the bytes are there to see, a header sent again ends the
    // audio.
    if (!facts.trailer.empty() && facts.audio_at && f.size() < (uint64_t{1} << 62)) {
        const uint64_t end = f.size();
        const uint64_t from = std::max(*facts.audio_at, end > kTrailerSearch ? end - kTrailerSearch : 0);
        const size_t at = f.at(from, end - from).find(facts.trailer);
        if (at != std::string::npos) facts.audio_end = from + at;
    }
    return facts;
}

}  // namespace render
