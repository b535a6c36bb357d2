// The pages of an Ogg stream (Vorbis, Opus) rewritten as they are written:
// libsndfile numbers its one logical stream with a serial from a generator
// seeded by the clock, so two renders of the same input would differ in
// those four bytes of every page and in every page's checksum. Each page of
// that stream leaves here with the fixed serial kOggSerial and its checksum
// recomputed by libogg; nothing else in it changes, so it decodes to the
// same audio.
//
// The bytes arrive as libsndfile writes them (a page's header and body in
// separate writes, or several pages in one) and leave a page at a time. At
// most one page is held: 27 header bytes, up to 255 lacing values and up
// to 255 x 255 body bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace render {

// The serial of every Ogg stream the renderer writes: the letters "ulo-" as
// the page stores them (least significant byte first), chosen once; any
// fixed value would do, as each file holds one logical stream.
inline constexpr uint32_t kOggSerial = 0x2d6f6c75u;

inline constexpr size_t kOggMaxPage = 27 + 255 + 255 * 255;

class ogg_pages {
public:
    // `send` puts bytes out; it returns false where that failed.
    using send_fn = std::function<bool(const unsigned char *p, size_t n)>;
    explicit ogg_pages(send_fn send, uint32_t serial = kOggSerial);

    // Takes the stream's next n bytes, sending every page they complete.
    // Returns false where a send failed.
    bool write(const char *p, size_t n);

    // At the stream's end: sends what is held of an unfinished page as it
    // stands (a complete stream leaves nothing). Returns false where that
    // send failed.
    bool finish();

    size_t held() const { return page_.size(); }
    // Bytes that were not a page's (no "OggS" where a page should begin):
    // from there on everything passes as it came.
    bool unparsed() const { return raw_; }

private:
    size_t wanted() const;  // the page's length as far as its header tells
    bool send_page();
    send_fn send_;
    uint32_t serial_;
    std::vector<unsigned char> page_;
    bool have_stream_ = false;  // stream_ holds the first page's serial
    uint32_t stream_ = 0;
    bool raw_ = false;
};

}  // namespace render
