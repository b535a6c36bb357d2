// FLAC: the header check of its metadata, the channel mask its
// WAVEFORMATEXTENSIBLE_CHANNEL_MASK comment states (read through libFLAC)
// or FLAC's own order, and the total libsndfile is not shown.
#include <FLAC/metadata.h>
#include <sndfile.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "formats/container.h"

namespace render {

namespace {

// "fLaC", metadata blocks (a byte whose top bit marks the last one, a
// 3-byte length; STREAMINFO first, its last 36 bits before the checksum
// the total length in samples), then the frames.
void examine_flac(const byte_reader &f, header_facts &facts) {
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

// A FLAC file is read with its STREAMINFO total as 0 (unknown): libsndfile
// then decodes every frame the file holds instead of stopping at the stated
// total, and the tool compares the two. The total is the low 4 bits of byte
// 21 and bytes 22 to 25.
bool patch_flac(const header_facts &hdr, byte_source &src, uint64_t) {
    if (!hdr.flac_total || hdr.cut_short) return false;
    const std::string b21 = src.at(21, 1);
    if (b21.size() == 1) src.patch(21, std::string(1, static_cast<char>(b21[0] & 0xf0)));
    src.patch(22, std::string(4, '\0'));
    return true;
}

// FLAC metadata read through libFLAC from the bytes already open.
struct flac_io {
    const byte_reader *bytes;
    int64_t pos = 0;
};

FLAC__IOCallbacks flac_callbacks() {
    FLAC__IOCallbacks cb{};
    cb.read = [](void *ptr, size_t size, size_t n, FLAC__IOHandle h) -> size_t {
        auto *io = static_cast<flac_io *>(h);
        if (size == 0 || n == 0) return 0;
        const std::string b = io->bytes->at(static_cast<uint64_t>(io->pos), static_cast<uint64_t>(size) * n);
        std::memcpy(ptr, b.data(), b.size());
        io->pos += static_cast<int64_t>(b.size());
        return b.size() / size;
    };
    cb.seek = [](FLAC__IOHandle h, FLAC__int64 offset, int whence) -> int {
        auto *io = static_cast<flac_io *>(h);
        const int64_t size = static_cast<int64_t>(io->bytes->size());
        const int64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? io->pos : size;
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
std::optional<std::string> mask_comment(const byte_reader &bytes) {
    std::unique_ptr<FLAC__Metadata_Chain, decltype(&FLAC__metadata_chain_delete)> chain(FLAC__metadata_chain_new(),
                                                                                         FLAC__metadata_chain_delete);
    if (!chain) return std::nullopt;
    flac_io io{&bytes};
    if (!FLAC__metadata_chain_read_with_callbacks(chain.get(), &io, flac_callbacks())) return std::nullopt;
    std::unique_ptr<FLAC__Metadata_Iterator, decltype(&FLAC__metadata_iterator_delete)> it(
        FLAC__metadata_iterator_new(), FLAC__metadata_iterator_delete);
    if (!it) return std::nullopt;
    FLAC__metadata_iterator_init(it.get(), chain.get());
    do {
        FLAC__StreamMetadata *block = FLAC__metadata_iterator_get_block(it.get());
        if (!block || block->type != FLAC__METADATA_TYPE_VORBIS_COMMENT) continue;
        const int k = FLAC__metadata_object_vorbiscomment_find_entry_from(block, 0, "WAVEFORMATEXTENSIBLE_CHANNEL_MASK");
        if (k < 0) return std::nullopt;
        char *name = nullptr, *value = nullptr;
        if (!FLAC__metadata_object_vorbiscomment_entry_to_name_value_pair(
                block->data.vorbis_comment.comments[k], &name, &value))
            return std::nullopt;
        std::string v = value;
        std::free(name);
        std::free(value);
        return v;
    } while (FLAC__metadata_iterator_next(it.get()));
    return std::nullopt;
}

// The comment's value as a map for `channels`: decimal or 0x hex digits
// only, no more bits than channels.
stored_map positions_for_mask_comment(const std::string &value, int channels) {
    stored_map m;
    const std::string comment = "its WAVEFORMATEXTENSIBLE_CHANNEL_MASK comment '" + value + "'";
    const bool is_hex = value.size() > 2 && value[0] == '0' && (value[1] == 'x' || value[1] == 'X');
    const std::string digits = is_hex ? value.substr(2) : value;
    const char *allowed = is_hex ? "0123456789abcdefABCDEF" : "0123456789";
    errno = 0;
    char *end = nullptr;
    const unsigned long long mask =
        digits.empty() || digits.find_first_not_of(allowed) != std::string::npos
            ? 0
            : std::strtoull(digits.c_str(), &end, is_hex ? 16 : 10);
    if (!end || *end != '\0' || errno == ERANGE) {
        m.error = comment + " is not a channel mask";
        return m;
    }
    const int bits = __builtin_popcountll(mask);
    if (bits > channels) {
        m.error = count_error(comment, static_cast<uint64_t>(bits), channels);
        return m;
    }
    m.positions = positions_for_mask(mask, channels);
    return m;
}

// The mask comment, else FLAC's channel orders for 1 to 8 channels (as
// WAVE masks); nothing is asked of libsndfile.
std::optional<stored_map> flac_layout(const byte_reader &bytes, const header_facts &, int channels) {
    if (const auto mask = mask_comment(bytes)) return positions_for_mask_comment(*mask, channels);
    static constexpr uint64_t kMasks[] = {0x4, 0x3, 0x7, 0x33, 0x37, 0x3f, 0x70f, 0x63f};
    stored_map m;
    if (channels >= 1 && channels <= 8) m.positions = positions_for_mask(kMasks[channels - 1], channels);
    return m;
}

}  // namespace

// libsndfile streams FLAC wrongly: a FLAC stream is copied into a file.
const input_container kFlac{.magic = "fLaC", .major = SF_FORMAT_FLAC, .examine = examine_flac, .patch = patch_flac,
                      .stored_layout = flac_layout};

}  // namespace render
