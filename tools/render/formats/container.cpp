#include "formats/container.h"

#include <cstdio>

namespace render {

namespace {

// Bytes of no container the tool knows: no facts, read as libsndfile reads them.
constexpr input_container kNone{};

const input_container *const kContainers[] = {&kWave, &kRifx, &kRf64, &kW64, &kAiff, &kAifc, &kCaf, &kAu, &kFlac};

}  // namespace

const input_container &container_for(const byte_reader &bytes) {
    const std::string head = bytes.at(0, 12);
    for (const input_container *c : kContainers) {
        if (head.compare(0, 4, c->magic) != 0) continue;
        if (c->form && (head.size() < 12 || head.compare(8, 4, c->form) != 0)) continue;
        return *c;
    }
    return kNone;
}

std::optional<stored_map> stored_layout(int major, const byte_reader &bytes, const header_facts &facts, int channels) {
    for (const input_container *c : kContainers)
        if (c->major == major && c->stored_layout) return c->stored_layout(bytes, facts, channels);
    return std::nullopt;
}

uint64_t number(const std::string &b, size_t pos, size_t width, bool big_endian) {
    uint64_t v = 0;
    for (size_t i = 0; i < width; ++i)
        v = (v << 8) | static_cast<unsigned char>(b[pos + (big_endian ? i : width - 1 - i)]);
    return v;
}

std::string number_bytes(uint64_t v, size_t width, bool big_endian) {
    std::string b(width, '\0');
    for (size_t i = 0; i < width; ++i) b[big_endian ? width - 1 - i : i] = static_cast<char>((v >> (8 * i)) & 0xff);
    return b;
}

bool placeholder(uint64_t length, size_t width) {
    return width == 4 ? length >= 0x7f000000u : length >= (uint64_t{1} << 62);
}

namespace {

// A stream is read on to `end` where that is within the header checks'
// reach, so that its end, if it comes first, is known.
void read_on_to(const byte_reader &f, uint64_t end) {
    if (end > 0 && end <= kHeaderReach && end <= f.size()) f.at(end - 1, 1);
}

}  // namespace

bool ends_before(const byte_reader &f, uint64_t from, uint64_t length, size_t width) {
    if (placeholder(length, width)) return false;
    if (length <= kHeaderReach) read_on_to(f, from + length);
    return from > f.size() || length > f.size() - from;
}

std::string counted(uint64_t n, const char *one, const char *many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

std::string hex(uint64_t v) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
    return buf;
}

std::string count_error(const std::string &what, uint64_t named, int channels) {
    return what + " names " + counted(named, "channel", "channels") + " and the file has " + std::to_string(channels);
}

// ------------------------------------------------------------- chunks

bool plausible_id(const std::string &id) {
    if (id.size() != 4) return false;
    for (char c : id)
        if (c < 0x20 || c > 0x7e) return false;
    return true;
}

chunk_walk walk_chunks(const byte_reader &f, const chunk_rules &r) {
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

bool ends_before_audio(const byte_reader &f, const chunk_walk &w, uint64_t from, uint64_t length, size_t width) {
    return w.cut || (!w.audio && ends_before(f, from, length, width));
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

}  // namespace render
