#include "ogg_pages.h"

#include <ogg/ogg.h>

#include <algorithm>
#include <cstring>
#include <utility>

namespace render {

namespace {

// A page header: "OggS", version, flags, granule position (8 bytes), the
// serial (4 bytes, least significant first), sequence number, checksum, and
// the number of lacing values that follow it.
constexpr size_t kHeader = 27;
constexpr size_t kSerialAt = 14;
constexpr size_t kSegmentsAt = 26;

}  // namespace

ogg_pages::ogg_pages(send_fn send, uint32_t serial) : send_(std::move(send)), serial_(serial) {
    page_.reserve(kOggMaxPage);
}

size_t ogg_pages::wanted() const {
    if (page_.size() < kHeader) return kHeader;
    const size_t head = kHeader + page_[kSegmentsAt];
    if (page_.size() < head) return head;
    size_t body = 0;
    for (size_t i = kHeader; i < head; ++i) body += page_[i];
    return head + body;
}

bool ogg_pages::write(const char *p, size_t n) {
    const auto *b = reinterpret_cast<const unsigned char *>(p);
    bool ok = true;
    while (n > 0) {
        if (raw_) return send_(b, n) && ok;
        const size_t take = std::min(n, wanted() - page_.size());
        page_.insert(page_.end(), b, b + take);
        b += take;
        n -= take;
        if (page_.size() >= 4 && std::memcmp(page_.data(), "OggS", 4) != 0) {
            raw_ = true;
            ok = send_(page_.data(), page_.size()) && ok;
            page_.clear();
        } else if (page_.size() == wanted()) {
            ok = send_page() && ok;
        }
    }
    return ok;
}

bool ogg_pages::send_page() {
    uint32_t serial = 0;
    for (size_t i = 0; i < 4; ++i) serial |= static_cast<uint32_t>(page_[kSerialAt + i]) << (8 * i);
    if (!have_stream_) {
        stream_ = serial;
        have_stream_ = true;
    }
    // A page of another logical stream (libsndfile writes only one) keeps
    // its own serial, so two streams never become one.
    if (serial == stream_) {
        for (size_t i = 0; i < 4; ++i) page_[kSerialAt + i] = static_cast<unsigned char>((serial_ >> (8 * i)) & 0xff);
        const size_t head = kHeader + page_[kSegmentsAt];
        ogg_page og{};
        og.header = page_.data();
        og.header_len = static_cast<long>(head);
        og.body = page_.data() + head;
        og.body_len = static_cast<long>(page_.size() - head);
        ogg_page_checksum_set(&og);
    }
    const bool ok = send_(page_.data(), page_.size());
    page_.clear();
    return ok;
}

bool ogg_pages::finish() {
    if (page_.empty()) return true;
    const bool ok = send_(page_.data(), page_.size());
    page_.clear();
    return ok;
}

}  // namespace render
