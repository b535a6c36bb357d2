/*
 * Works out which speaker position each channel of an input has, as libsndfile SF_CHANNEL_MAP
 * values in file order. Control enters at stored_channel_map, which picks a source by container: a
 * FLAC comment or FLAC's default order, a CoreAudio layout chunk, or else the map libsndfile
 * holds. The parsers answer with a stored_map in one of three states: positions when the layout is
 * known, an error text when it is malformed or contradicts the channel count, and neither when
 * nothing is known. Bit masks from all of these sources go through positions_for_mask, so they
 * share one bit order.
 */
#include "channel_map.h"

#include <FLAC/metadata.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "layouts.h"

namespace render {

// Set bits are handed to channels from the lowest up, and the result has exactly `channels`
// entries: surplus bits are dropped and channels without a bit become SF_CHANNEL_MAP_INVALID. Mask
// 0x33 has bits 0, 1, 4 and 5, so four channels get left, right, rear left, rear right; with six
// channels the last two are invalid.
std::vector<int> positions_for_mask(uint64_t mask, int channels) {
    // Indexed by bit number, so the order of the entries is the meaning of the mask and must not
    // change.
    static constexpr int kByBit[] = {
        SF_CHANNEL_MAP_LEFT,          SF_CHANNEL_MAP_RIGHT,           SF_CHANNEL_MAP_CENTER,
        SF_CHANNEL_MAP_LFE,           SF_CHANNEL_MAP_REAR_LEFT,       SF_CHANNEL_MAP_REAR_RIGHT,
        SF_CHANNEL_MAP_FRONT_LEFT_OF_CENTER, SF_CHANNEL_MAP_FRONT_RIGHT_OF_CENTER, SF_CHANNEL_MAP_REAR_CENTER,
        SF_CHANNEL_MAP_SIDE_LEFT,     SF_CHANNEL_MAP_SIDE_RIGHT,      SF_CHANNEL_MAP_TOP_CENTER,
        SF_CHANNEL_MAP_TOP_FRONT_LEFT, SF_CHANNEL_MAP_TOP_FRONT_CENTER, SF_CHANNEL_MAP_TOP_FRONT_RIGHT,
        SF_CHANNEL_MAP_TOP_REAR_LEFT, SF_CHANNEL_MAP_TOP_REAR_CENTER, SF_CHANNEL_MAP_TOP_REAR_RIGHT,
    };
    std::vector<int> out;
    for (int bit = 0; bit < 64 && static_cast<int>(out.size()) < channels; ++bit) {
        if (!(mask >> bit & 1)) continue;
        // A set bit with no known position still uses up a channel; skipping it would give the
        // channels after it the wrong positions.
        out.push_back(bit < 18 ? kByBit[bit] : SF_CHANNEL_MAP_INVALID);
    }
    while (static_cast<int>(out.size()) < channels) out.push_back(SF_CHANNEL_MAP_INVALID);
    return out;
}

namespace {

// Reads four bytes at `at`, highest first. There is no bounds check, so callers compare the
// chunk's size first. The cast keeps a byte of 0x80 or more from being sign-extended over the bits
// already gathered.
uint32_t be32(const std::string &b, size_t at) {
    uint32_t v = 0;
    for (size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
    return v;
}

// CoreAudio layout tags (number << 16 | channels) and their channels in
// file order. Ls Rs are the surround pair, the rear one where a layout has
// no other (BL BR), the side one next to a centre surround or a rear pair;
// MPEG 7.1 C keeps the order ffmpeg writes it in (its own channel order).
struct coreaudio_tag {
    // The upper 16 bits of a tag: 0x00790006 is number 121 with 6 channels.
    uint32_t number;
    // Space-separated names that positions_of turns into positions.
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

// These two tags have zero in their low 16 bits, so they must be handled before those bits are
// compared with the channel count; otherwise each would be refused as naming 0 channels.
constexpr uint32_t kUseDescriptions = 0;
constexpr uint32_t kUseBitmap = 1u << 16;

// FLAC metadata read through libFLAC from the bytes already open.
struct flac_io {
    // Borrowed: the reader must outlive the libFLAC call that uses this handle.
    const byte_reader *bytes;
    int64_t pos = 0;
};

// The lambdas capture nothing, so they convert to the plain function pointers libFLAC takes; their
// state comes in through the handle, a flac_io. The write and close members stay null, as the
// chain is only read.
FLAC__IOCallbacks flac_callbacks() {
    FLAC__IOCallbacks cb{};
    cb.read = [](void *ptr, size_t size, size_t n, FLAC__IOHandle h) -> size_t {
        auto *io = static_cast<flac_io *>(h);
        // Also keeps the division by size below from dividing by zero.
        if (size == 0 || n == 0) return 0;
        const std::string b = io->bytes->at(static_cast<uint64_t>(io->pos), static_cast<uint64_t>(size) * n);
        std::memcpy(ptr, b.data(), b.size());
        io->pos += static_cast<int64_t>(b.size());
        // Counts whole items as fread does, while pos moves by bytes: 10 bytes obtained for items
        // of 4 return 2 and advance pos by 10.
        return b.size() / size;
    };
    cb.seek = [](FLAC__IOHandle h, FLAC__int64 offset, int whence) -> int {
        auto *io = static_cast<flac_io *>(h);
        const int64_t size = static_cast<int64_t>(io->bytes->size());
        const int64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? io->pos : size;
        // A refused seek leaves pos as it was, so pos never goes negative.
        if (base + offset < 0) return -1;
        io->pos = base + offset;
        return 0;
    };
    cb.tell = [](FLAC__IOHandle h) -> FLAC__int64 { return static_cast<flac_io *>(h)->pos; };
    cb.eof = [](FLAC__IOHandle h) -> int {
        auto *io = static_cast<flac_io *>(h);
        return static_cast<uint64_t>(io->pos) >= io->bytes->size() ? 1 : 0;
    };
    return cb;
}

// The value of the WAVEFORMATEXTENSIBLE_CHANNEL_MASK comment, if there is one.
std::optional<std::string> flac_channel_mask(const byte_reader &bytes) {
    std::unique_ptr<FLAC__Metadata_Chain, decltype(&FLAC__metadata_chain_delete)> chain(FLAC__metadata_chain_new(),
                                                                                         FLAC__metadata_chain_delete);
    if (!chain) return std::nullopt;
    flac_io io{&bytes};
    // Metadata that cannot be read counts as having no comment, and the caller then uses the
    // default order.
    if (!FLAC__metadata_chain_read_with_callbacks(chain.get(), &io, flac_callbacks())) return std::nullopt;
    std::unique_ptr<FLAC__Metadata_Iterator, decltype(&FLAC__metadata_iterator_delete)> it(
        FLAC__metadata_iterator_new(), FLAC__metadata_iterator_delete);
    if (!it) return std::nullopt;
    FLAC__metadata_iterator_init(it.get(), chain.get());
    do {
        FLAC__StreamMetadata *block = FLAC__metadata_iterator_get_block(it.get());
        // In a do-while, continue jumps to the condition, so the iterator still advances.
        if (!block || block->type != FLAC__METADATA_TYPE_VORBIS_COMMENT) continue;
        const int k = FLAC__metadata_object_vorbiscomment_find_entry_from(block, 0, "WAVEFORMATEXTENSIBLE_CHANNEL_MASK");
        // The first Vorbis comment block decides; later blocks are not searched.
        if (k < 0) return std::nullopt;
        char *name = nullptr, *value = nullptr;
        if (!FLAC__metadata_object_vorbiscomment_entry_to_name_value_pair(
                block->data.vorbis_comment.comments[k], &name, &value))
            return std::nullopt;
        // Copied before the two strings, which libFLAC allocated for the caller, are freed.
        std::string v = value;
        std::free(name);
        std::free(value);
        return v;
    } while (FLAC__metadata_iterator_next(it.get()));
    return std::nullopt;
}

std::string channels_text(uint64_t n) { return std::to_string(n) + (n == 1 ? " channel" : " channels"); }

std::string hex(uint64_t v) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
    return buf;
}

// "... names 7 channels and the file has 6"
std::string count_error(const std::string &what, uint64_t named, int channels) {
    return what + " names " + channels_text(named) + " and the file has " + std::to_string(channels);
}

}  // namespace

// The chunk starts with three big-endian words: tag, bitmap and description count. The tag decides
// which of the other two matters, if either. Both fields of the result stay empty only for a tag
// number that kTags lacks, which lets the caller ask libsndfile instead.
stored_map positions_for_coreaudio_layout(const std::string &chunk, int channels, const char *id) {
    stored_map m;
    const std::string layout = std::string("its '") + id + "' channel layout";
    if (chunk.size() < 12) {
        m.error = layout + " is cut short (" + std::to_string(chunk.size()) + " bytes)";
        return m;
    }
    const uint32_t tag = be32(chunk, 0), bitmap = be32(chunk, 4), count = be32(chunk, 8);
    if (tag == kUseBitmap) {
        // The bitmap must name exactly as many channels as the file has, so positions_for_mask
        // neither drops nor pads here.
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
        // Covers the unchecked be32 reads in the loop below. Six channels need 12 + 6 * 20 = 132
        // bytes.
        if (chunk.size() < 12 + 20 * static_cast<size_t>(count)) {
            m.error = layout + " is cut short (" + std::to_string(chunk.size()) + " bytes for " +
                      channels_text(count) + ")";
            return m;
        }
        std::vector<int> out;
        for (uint32_t k = 0; k < count; ++k) {
            // The label is the first word of its description, so channel 2 is read at offset 52.
            // Label 10 becomes bit 9, side left. The range test also keeps label 0 from producing
            // an invalid shift.
            const uint32_t label = be32(chunk, 12 + 20 * k);
            out.push_back(label >= 1 && label <= 18 ? positions_for_mask(uint64_t{1} << (label - 1), 1)[0]
                                                    : SF_CHANNEL_MAP_INVALID);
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
        std::vector<int> p = positions_of(t.channels);
        // The tag's own count has already matched the file, but it may disagree with the table:
        // number 121 with a count of 8 passes that test in an 8-channel file and is refused here,
        // as its entry names 6.
        if (static_cast<int>(p.size()) != channels)
            m.error = count_error(tagged, p.size(), channels);
        else
            m.positions = std::move(p);
        return m;
    }
    return m;
}

// Takes decimal or 0x-prefixed hex, so "63" and "0x3f" give the same six positions. Anything else
// is an error, not a missing map.
stored_map positions_for_mask_comment(const std::string &value, int channels) {
    stored_map m;
    const std::string comment = "its WAVEFORMATEXTENSIBLE_CHANNEL_MASK comment '" + value + "'";
    const bool is_hex = value.size() > 2 && value[0] == '0' && (value[1] == 'x' || value[1] == 'X');
    const std::string digits = is_hex ? value.substr(2) : value;
    // Checked by hand because strtoull would also accept leading blanks and a sign, turning "-1"
    // into a huge mask.
    const char *allowed = is_hex ? "0123456789abcdefABCDEF" : "0123456789";
    errno = 0;
    char *end = nullptr;
    const unsigned long long mask =
        digits.empty() || digits.find_first_not_of(allowed) != std::string::npos
            ? 0
            : std::strtoull(digits.c_str(), &end, is_hex ? 16 : 10);
    // end is still null when the digits were refused without calling strtoull. ERANGE marks a
    // value over 64 bits, which is why errno is cleared first.
    if (!end || *end != '\0' || errno == ERANGE) {
        m.error = comment + " is not a channel mask";
        return m;
    }
    const int bits = __builtin_popcountll(mask);
    // Fewer bits than channels is accepted, unlike in a CoreAudio bitmap: the channels left over
    // become invalid positions.
    if (bits > channels) {
        m.error = count_error(comment, static_cast<uint64_t>(bits), channels);
        return m;
    }
    m.positions = positions_for_mask(mask, channels);
    return m;
}

std::optional<std::vector<int>> flac_default_positions(int channels) {
    // Entry channels - 1 has exactly that many bits set, so no position comes out invalid: 0x70f
    // for 7 channels has bits 0 to 3 and 8 to 10.
    static constexpr uint64_t kMasks[] = {0x4, 0x3, 0x7, 0x33, 0x37, 0x3f, 0x70f, 0x63f};
    if (channels < 1 || channels > 8) return std::nullopt;
    return positions_for_mask(kMasks[channels - 1], channels);
}

stored_map stored_channel_map(const byte_reader &bytes, const header_facts &hdr, SNDFILE *f, int major,
                              int channels) {
    stored_map m;
    if (major == SF_FORMAT_FLAC) {
        // A comment that is present settles the matter even when it is wrong: its error is
        // returned and the default order is not tried.
        if (const auto mask = flac_channel_mask(bytes)) return positions_for_mask_comment(*mask, channels);
        m.positions = flac_default_positions(channels);
        return m;
    }
    if ((major == SF_FORMAT_CAF || major == SF_FORMAT_AIFF) && hdr.layout_at) {
        // libsndfile copies as many positions as the layout tag names into
        // a map of the file's channels: a count that is not the file's is
        // refused here, before libsndfile is asked about a tag this tool
        // does not know.
        const std::string chunk = bytes.at(*hdr.layout_at, std::min<uint64_t>(hdr.layout_size, 12 + 20 * 64));
        m = positions_for_coreaudio_layout(chunk, channels, major == SF_FORMAT_CAF ? "chan" : "CHAN");
        // Falls through only when the layout was neither understood nor refused.
        if (m.positions || !m.error.empty()) return m;
    }
    // One int per channel, the size sf_command is told. Without SF_TRUE the buffer is discarded
    // and the result stays empty, meaning no stored map.
    std::vector<int> map(static_cast<size_t>(channels), 0);
    if (sf_command(f, SFC_GET_CHANNEL_MAP_INFO, map.data(), static_cast<int>(map.size() * sizeof(int))) == SF_TRUE)
        m.positions = std::move(map);
    return m;
}

}  // namespace render
