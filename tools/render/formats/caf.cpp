// CoreAudio Format: the header check (with sox's header sent again), the
// CoreAudio channel layout of its 'chan' chunk (which AIFF's 'CHAN' shares)
// and the lengths libsndfile is given.
#include <sndfile.h>

#include <algorithm>

#include "formats/container.h"

namespace render {

namespace {

// "caff", version (1), flags, then chunks of a 4-byte type and an 8-byte
// big-endian length; a data length of -1 runs to the end of the file. A
// data chunk of 4 bytes holds only its edit count, no audio: a writer that
// could not seek back leaves that where the audio follows (sox), and may
// send its whole header again before the audio; the first header's data
// chunk is then seen as a 'free' chunk that reaches the second's.
void examine_caf(const byte_reader &f, header_facts &facts) {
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
            facts.patches.push_back({d.body - 12, "free" + number_bytes(after + 8 - d.body, 8, true)});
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

// libsndfile takes no CAF data length of -1: it is given the length that
// runs to the end.
bool patch_caf(const header_facts &hdr, byte_source &src, uint64_t view_length) {
    if (hdr.caf_open_size && hdr.audio_at) src.patch(*hdr.caf_open_size, number_bytes(view_length - *hdr.audio_at, 8, true));
    return false;
}

// CoreAudio layout tags (number << 16 | channels) and their channels in
// file order. Ls Rs are the surround pair, the rear one where a layout has
// no other (BL BR), the side one next to a centre surround or a rear pair;
// MPEG 7.1 C keeps the order ffmpeg writes it in (its own channel order).
struct coreaudio_tag {
    uint32_t number;
    const char *channels;
};
constexpr coreaudio_tag kTags[] = {
    {100, "FC"},
    {101, "FL FR"},
    {102, "FL FR"},
    {106, "FL FR"},
    {108, "FL FR BL BR"},           // quadraphonic
    {109, "FL FR BL BR FC"},        // pentagonal
    {110, "FL FR BL BR FC BC"},     // hexagonal
    {111, "FL FR BL BR FC BC SL SR"},  // octagonal
    {113, "FL FR FC"},              // MPEG 3.0 A
    {114, "FC FL FR"},              // MPEG 3.0 B
    {115, "FL FR FC BC"},           // MPEG 4.0 A
    {116, "FC FL FR BC"},           // MPEG 4.0 B
    {117, "FL FR FC BL BR"},        // MPEG 5.0 A
    {118, "FL FR BL BR FC"},        // MPEG 5.0 B
    {119, "FL FC FR BL BR"},        // MPEG 5.0 C
    {120, "FC FL FR BL BR"},        // MPEG 5.0 D
    {121, "FL FR FC LFE BL BR"},    // MPEG 5.1 A
    {122, "FL FR BL BR FC LFE"},    // MPEG 5.1 B
    {123, "FL FC FR BL BR LFE"},    // MPEG 5.1 C
    {124, "FC FL FR BL BR LFE"},    // MPEG 5.1 D
    {125, "FL FR FC LFE SL SR BC"},  // MPEG 6.1 A
    {128, "FL FR FC LFE BL BR SL SR"},  // MPEG 7.1 C
    {131, "FL FR BC"},              // ITU 2.1
    {132, "FL FR SL SR"},           // ITU 2.2
    {133, "FL FR LFE"},             // DVD 4
    {134, "FL FR LFE BC"},          // DVD 5
    {135, "FL FR LFE SL SR"},       // DVD 6
    {136, "FL FR FC LFE"},          // DVD 10
    {137, "FL FR FC LFE BC"},       // DVD 11
    {138, "FL FR SL SR LFE"},       // DVD 18
    {139, "FL FR SL SR FC BC"},     // AudioUnit 6.0
    {140, "FL FR SL SR FC BL BR"},  // AudioUnit 7.0
    {141, "FC FL FR SL SR BC"},     // AAC 6.0
    {142, "FC FL FR SL SR BC LFE"},  // AAC 6.1
    {143, "FC FL FR SL SR BL BR"},  // AAC 7.0
    {144, "FC FL FR SL SR BL BR BC"},  // AAC octagonal
};

constexpr uint32_t kUseDescriptions = 0;
constexpr uint32_t kUseBitmap = 1u << 16;

// The positions of a CoreAudio channel layout (tag, bitmap, channel
// descriptions), in the channel order the writers of such files use; no
// positions for a tag this tool does not know (whose channel count is the
// file's).
stored_map layout_positions(const std::string &chunk, int channels, const char *id) {
    stored_map m;
    const std::string layout = std::string("its '") + id + "' channel layout";
    if (chunk.size() < 12) {
        m.error = layout + " is cut short (" + std::to_string(chunk.size()) + " bytes)";
        return m;
    }
    const uint32_t tag = static_cast<uint32_t>(number(chunk, 0, 4, true));
    const uint32_t bitmap = static_cast<uint32_t>(number(chunk, 4, 4, true));
    const uint32_t count = static_cast<uint32_t>(number(chunk, 8, 4, true));
    if (tag == kUseBitmap) {
        const int bits = __builtin_popcount(bitmap);
        if (bits != channels)
            m.error = count_error(layout + " (bitmap " + hex(bitmap) + ")", static_cast<uint64_t>(bits), channels);
        else
            m.positions = positions_for_mask(bitmap, channels);
        return m;
    }
    if (tag == kUseDescriptions) {
        // One description of 20 bytes a channel; labels 1 to 18 are the
        // WAVE mask's positions in its bit order (1 L, 2 R, 3 C, 4 LFE,
        // 5 Ls, ...).
        if (count != static_cast<uint32_t>(channels)) {
            m.error = count_error(layout, count, channels);
            return m;
        }
        if (chunk.size() < 12 + 20 * static_cast<size_t>(count)) {
            m.error = layout + " is cut short (" + std::to_string(chunk.size()) + " bytes for " +
                      counted(count, "channel", "channels") + ")";
            return m;
        }
        channel_positions out;
        for (uint32_t k = 0; k < count; ++k) {
            const uint64_t label = number(chunk, 12 + 20 * k, 4, true);
            out.push_back(label >= 1 && label <= 18 ? positions_for_mask(uint64_t{1} << (label - 1), 1)[0]
                                                    : channel_position{});
        }
        m.positions = std::move(out);
        return m;
    }
    // A layout tag: its number names the layout, its low 16 bits the count.
    const std::string tagged = layout + " (tag " + hex(tag) + ")";
    if (static_cast<int>(tag & 0xffff) != channels) {
        m.error = count_error(tagged, tag & 0xffff, channels);
        return m;
    }
    for (const coreaudio_tag &t : kTags) {
        if (t.number != tag >> 16) continue;
        channel_positions p = positions_of(t.channels);
        if (static_cast<int>(p.size()) != channels)
            m.error = count_error(tagged, p.size(), channels);
        else
            m.positions = std::move(p);
        return m;
    }
    return m;
}

std::optional<stored_map> caf_layout(const byte_reader &bytes, const header_facts &hdr, int channels) {
    return coreaudio_layout(bytes, hdr, channels, "chan");
}

}  // namespace

std::optional<stored_map> coreaudio_layout(const byte_reader &bytes, const header_facts &hdr, int channels,
                                           const char *id) {
    if (!hdr.layout_at) return std::nullopt;
    // libsndfile copies as many positions as the layout tag names into a
    // map of the file's channels: a count that is not the file's is refused
    // here, before libsndfile is asked about a tag this tool does not know.
    const std::string chunk = bytes.at(*hdr.layout_at, std::min<uint64_t>(hdr.layout_size, 12 + 20 * 64));
    stored_map m = layout_positions(chunk, channels, id);
    if (m.positions || !m.error.empty()) return m;
    return std::nullopt;
}

const input_container kCaf{.magic = "caff", .major = SF_FORMAT_CAF, .streams = true, .examine = examine_caf,
                     .patch = patch_caf, .stored_layout = caf_layout};

}  // namespace render
