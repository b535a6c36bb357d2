// The renderer's front-end pieces on their own: the output type's length
// plan, the layout tables and the Ogg page rewriter (the record check is
// the front-end layer's, tested with it).
#include <gtest/gtest.h>
#include <ogg/ogg.h>
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "layouts.h"
#include "ogg_pages.h"
#include "out_type.h"

using namespace render;

// The type and length decision, with the real sample width: plain WAV up to
// 4 GiB of audio then RF64 (also when the length is not known), AIFF and AU
// refused beyond 4 GiB, FLAC beyond 2^36 frames; W64, RF64 and CAF hold any.
TEST(OutputType, LengthPlanUsesTheRealSampleWidth) {
    const int64_t f_2g = (int64_t{1} << 31) / 16;  // frames of 2 GiB of stereo double
    struct row {
        int format;
        int64_t frames;
        int expect;  // format chosen, 0 when refused
        bool downgrade;
        bool limited;  // a byte limit counted while writing
    };
    const int dbl = SF_FORMAT_DOUBLE, f32 = SF_FORMAT_FLOAT, p16 = SF_FORMAT_PCM_16, p24 = SF_FORMAT_PCM_24;
    const std::vector<row> rows = {
        {SF_FORMAT_WAV | p16, 1000, SF_FORMAT_WAV | p16, false, false},
        // 300 M frames of stereo double: 4.5 GiB, though 4 bytes a sample would make 2.2 GiB.
        {SF_FORMAT_WAV | dbl, 300000000, SF_FORMAT_RF64 | dbl, false, false},
        {SF_FORMAT_WAV | f32, 300000000, SF_FORMAT_WAV | f32, false, false},  // 2.2 GiB
        {SF_FORMAT_WAV | f32, 600000000, SF_FORMAT_RF64 | f32, false, false},  // 4.5 GiB
        {SF_FORMAT_WAV | p24, 300000000, SF_FORMAT_WAV | p24, false, false},  // 1.7 GiB
        {SF_FORMAT_WAV | dbl, 2 * f_2g - 1000, SF_FORMAT_RF64 | dbl, false, false},  // 16000 bytes below 4 GiB
        {SF_FORMAT_WAV | dbl, 2 * f_2g - 10000, SF_FORMAT_WAV | dbl, false, false},
        {SF_FORMAT_WAV | p16, -1, SF_FORMAT_RF64 | p16, true, false},
        {SF_FORMAT_WAV | p16, INT64_MAX, SF_FORMAT_RF64 | p16, false, false},
        {SF_FORMAT_AIFF | dbl, 300000000, 0, false, false},
        {SF_FORMAT_AIFF | p16, 300000000, SF_FORMAT_AIFF | p16, false, false},
        {SF_FORMAT_AIFF | p16, -1, SF_FORMAT_AIFF | p16, false, true},
        {SF_FORMAT_AIFF | p24, INT64_MAX, 0, false, false},
        {SF_FORMAT_AU | f32, 600000000, 0, false, false},
        {SF_FORMAT_AU | f32, -1, SF_FORMAT_AU | f32, false, true},
        {SF_FORMAT_FLAC | p24, (int64_t{1} << 36) - 1, SF_FORMAT_FLAC | p24, false, false},
        {SF_FORMAT_FLAC | p24, int64_t{1} << 36, 0, false, false},
        {SF_FORMAT_W64 | dbl, INT64_MAX, SF_FORMAT_W64 | dbl, false, false},
        {SF_FORMAT_CAF | dbl, -1, SF_FORMAT_CAF | dbl, false, false},
        {SF_FORMAT_RF64 | dbl, INT64_MAX, SF_FORMAT_RF64 | dbl, false, false},
    };
    for (const auto &r : rows) {
        const length_plan p = plan_length(r.format, r.frames);
        const std::string what = std::to_string(r.format) + " " + std::to_string(r.frames);
        if (r.expect == 0) {
            EXPECT_FALSE(p.error.empty()) << what;
            continue;
        }
        EXPECT_EQ(p.error, "") << what;
        EXPECT_EQ(p.format, r.expect) << what;
        EXPECT_EQ(p.downgrade, r.downgrade) << what;
        EXPECT_EQ(p.byte_limit > 0, r.limited) << what;
    }
    EXPECT_EQ(plan_length(SF_FORMAT_AIFF | dbl, 300000000).error,
              "AIFF files hold at most 4 GiB of audio and this result needs 4.5 GiB; write .w64, .rf64 or .caf instead "
              "(see --help)");
}

// ffmpeg's layout names and orders, and the Vorbis order, as masks and the
// permutation into the effect's order.
TEST(Layouts, FfmpegNamesAndVorbisOrder) {
    struct row {
        std::string name;
        uint32_t mask;
        std::vector<int> order;
    };
    const std::vector<row> rows = {
        {"mono", 0x3, {0, 0}},
        {"6.1", 0x13f, {0, 1, 2, 3, 5, 6, 4}},  // FL FR FC LFE BC SL SR: the side pair plays BL BR
        {"6.1(back)", 0x13f, {0, 1, 2, 3, 4, 5, 6}},
        {"6.0", 0x137, {0, 1, 2, 4, 5, 3}},
        {"quad(side)", 0x33, {0, 1, 2, 3}},
        {"7.1", 0x63f, {0, 1, 2, 3, 4, 5, 6, 7}},
    };
    for (const auto &r : rows) {
        const auto pos = positions_for_name(r.name);
        ASSERT_TRUE(pos) << r.name;
        const mapped_layout m = map_channels(*pos);
        EXPECT_EQ(m.error, "") << r.name;
        EXPECT_EQ(m.mask, r.mask) << r.name;
        EXPECT_EQ(m.order, r.order) << r.name;
    }
    EXPECT_FALSE(positions_for_name("octagonal"));
    const mapped_layout v51 = map_channels(*vorbis_positions(6));  // FL FC FR BL BR LFE
    EXPECT_EQ(v51.mask, 0x3fu);
    EXPECT_EQ(v51.order, (std::vector<int>{0, 2, 1, 5, 3, 4}));
    const mapped_layout v71 = map_channels(*vorbis_positions(8));  // FL FC FR SL SR BL BR LFE
    EXPECT_EQ(v71.mask, 0x63fu);
    EXPECT_EQ(v71.order, (std::vector<int>{0, 2, 1, 7, 5, 6, 3, 4}));
}

namespace {

// An audio file in memory, written or read through libsndfile's virtual
// I/O; `writes` keeps the size of every write libsndfile made.
struct mem_file {
    std::string bytes;
    sf_count_t pos = 0;
    std::vector<size_t> writes;
    SF_VIRTUAL_IO io() {
        SF_VIRTUAL_IO v{};
        v.get_filelen = [](void *u) -> sf_count_t { return static_cast<sf_count_t>(static_cast<mem_file *>(u)->bytes.size()); };
        v.seek = [](sf_count_t offset, int whence, void *u) -> sf_count_t {
            auto *m = static_cast<mem_file *>(u);
            const sf_count_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? m->pos : static_cast<sf_count_t>(m->bytes.size());
            m->pos = base + offset;
            return m->pos;
        };
        v.read = [](void *ptr, sf_count_t count, void *u) -> sf_count_t {
            auto *m = static_cast<mem_file *>(u);
            const sf_count_t n = std::clamp<sf_count_t>(static_cast<sf_count_t>(m->bytes.size()) - m->pos, 0, count);
            std::memcpy(ptr, m->bytes.data() + m->pos, static_cast<size_t>(n));
            m->pos += n;
            return n;
        };
        v.write = [](const void *ptr, sf_count_t count, void *u) -> sf_count_t {
            auto *m = static_cast<mem_file *>(u);
            const size_t at = static_cast<size_t>(m->pos), n = static_cast<size_t>(count);
            if (m->bytes.size() < at + n) m->bytes.resize(at + n);
            std::memcpy(&m->bytes[at], ptr, n);
            m->pos += count;
            m->writes.push_back(n);
            return count;
        };
        v.tell = [](void *u) -> sf_count_t { return static_cast<mem_file *>(u)->pos; };
        return v;
    }
};

// Two seconds of a stereo chord in an Ogg file of libsndfile's (its serial
// from the clock).
mem_file ogg_stream(int subtype) {
    mem_file m;
    SF_VIRTUAL_IO v = m.io();
    SF_INFO info{};
    info.samplerate = 48000;
    info.channels = 2;
    info.format = SF_FORMAT_OGG | subtype;
    SNDFILE *f = sf_open_virtual(&v, SFM_WRITE, &info, &m);
    EXPECT_NE(f, nullptr) << sf_strerror(nullptr);
    if (!f) return m;
    std::vector<float> s(2 * 96000);
    for (size_t i = 0; i < s.size() / 2; ++i) {
        const double t = static_cast<double>(i) / 48000;
        s[2 * i] = static_cast<float>(0.3 * std::sin(2 * M_PI * 440 * t) + 0.1 * std::sin(2 * M_PI * 1237 * t));
        s[2 * i + 1] = static_cast<float>(0.3 * std::sin(2 * M_PI * 330 * t));
    }
    EXPECT_EQ(sf_writef_float(f, s.data(), 96000), 96000);
    EXPECT_EQ(sf_close(f), 0);
    return m;
}

std::vector<float> decode(const std::string &bytes) {
    mem_file m;
    m.bytes = bytes;
    SF_VIRTUAL_IO v = m.io();
    SF_INFO info{};
    SNDFILE *f = sf_open_virtual(&v, SFM_READ, &info, &m);
    EXPECT_NE(f, nullptr) << sf_strerror(nullptr);
    if (!f) return {};
    std::vector<float> s(static_cast<size_t>(info.frames * info.channels));
    EXPECT_EQ(sf_readf_float(f, s.data(), info.frames), info.frames);
    sf_close(f);
    return s;
}

// Where each page starts and how long it is, by libogg (which checks each
// page's checksum); a hole makes the list end short of the stream's end.
std::vector<std::pair<size_t, size_t>> pages_of(const std::string &bytes) {
    ogg_sync_state sync;
    ogg_sync_init(&sync);
    char *buf = ogg_sync_buffer(&sync, static_cast<long>(bytes.size()));
    std::memcpy(buf, bytes.data(), bytes.size());
    ogg_sync_wrote(&sync, static_cast<long>(bytes.size()));
    std::vector<std::pair<size_t, size_t>> pages;
    size_t at = 0;
    ogg_page page;
    while (ogg_sync_pageout(&sync, &page) == 1) {
        const size_t n = static_cast<size_t>(page.header_len + page.body_len);
        pages.emplace_back(at, n);
        at += n;
    }
    ogg_sync_clear(&sync);
    return pages;
}

// Feeds `bytes` to a rewriter in pieces of the sizes given, in turn.
std::string rewrite(const std::string &bytes, const std::vector<size_t> &sizes) {
    std::string out;
    ogg_pages pages([&](const unsigned char *p, size_t n) {
        out.append(reinterpret_cast<const char *>(p), n);
        return true;
    });
    for (size_t at = 0, i = 0; at < bytes.size(); ++i) {
        const size_t n = std::min(sizes[i % sizes.size()], bytes.size() - at);
        EXPECT_TRUE(pages.write(bytes.data() + at, n));
        at += n;
    }
    EXPECT_EQ(pages.held(), 0u);
    EXPECT_FALSE(pages.unparsed());
    EXPECT_TRUE(pages.finish());
    return out;
}

// A page of one packet of `size` bytes in logical stream `serial`.
std::string ogg_page_of(int serial, long size, bool first) {
    ogg_stream_state os;
    ogg_stream_init(&os, serial);
    std::vector<unsigned char> data(static_cast<size_t>(size), static_cast<unsigned char>(serial));
    ogg_packet p{};
    p.packet = data.data();
    p.bytes = size;
    p.b_o_s = first ? 1 : 0;
    ogg_stream_packetin(&os, &p);
    ogg_page page;
    std::string out;
    while (ogg_stream_flush(&os, &page) != 0) {
        out.append(reinterpret_cast<const char *>(page.header), static_cast<size_t>(page.header_len));
        out.append(reinterpret_cast<const char *>(page.body), static_cast<size_t>(page.body_len));
    }
    ogg_stream_clear(&os);
    return out;
}

}  // namespace

// libsndfile's Vorbis and Opus streams through the rewriter, in the writes
// libsndfile made, a byte at a time, all at once and in pieces that cut
// every part of a page: the same stream each way, every page in the fixed
// serial with a checksum libogg accepts, nothing else in it changed, and
// the same samples decoded as from libsndfile's own stream.
TEST(OggPages, EverySplitOfTheWritesGivesTheSameStreamWithTheFixedSerial) {
    for (const int subtype : {SF_FORMAT_VORBIS, SF_FORMAT_OPUS}) {
        const mem_file made = ogg_stream(subtype);
        const std::string &in = made.bytes;
        const auto in_pages = pages_of(in);
        ASSERT_GT(in_pages.size(), 3u) << subtype;
        ASSERT_GT(made.writes.size(), 2 * in_pages.size() - 1) << subtype;  // a header and a body apart
        const std::string out = rewrite(in, made.writes);
        EXPECT_EQ(out, rewrite(in, {in.size()})) << subtype;
        EXPECT_EQ(out, rewrite(in, {1})) << subtype;
        EXPECT_EQ(out, rewrite(in, {26, 1, 300, 28, 70000, 3, 4096})) << subtype;
        ASSERT_EQ(out.size(), in.size()) << subtype;
        EXPECT_EQ(pages_of(out), in_pages) << subtype;
        for (const auto &[at, n] : in_pages) {
            uint32_t serial = 0;
            for (size_t i = 0; i < 4; ++i) serial |= static_cast<uint32_t>(static_cast<unsigned char>(out[at + 14 + i])) << (8 * i);
            EXPECT_EQ(serial, kOggSerial) << subtype << " page at " << at;
            // Only the serial (bytes 14 to 17) and the checksum (22 to 25) differ.
            EXPECT_EQ(out.substr(at, 14), in.substr(at, 14)) << at;
            EXPECT_EQ(out.substr(at + 18, 4), in.substr(at + 18, 4)) << at;
            EXPECT_EQ(out.substr(at + 26, n - 26), in.substr(at + 26, n - 26)) << at;
        }
        const std::vector<float> ref = decode(in);
        EXPECT_GT(ref.size(), 2u * 90000) << subtype;
        EXPECT_TRUE(decode(out) == ref) << subtype;
    }
}

// What the rewriter leaves as it came: bytes that are not a page, the pages
// of a second logical stream, and, at the end, an unfinished page. A send
// that fails is reported by the write that made it.
TEST(OggPages, WhatIsNotTheStreamsPagePassesAsItCame) {
    std::string out;
    bool refuse = false;
    auto sink = [&](const unsigned char *p, size_t n) {
        if (refuse) return false;
        out.append(reinterpret_cast<const char *>(p), n);
        return true;
    };
    {
        const std::string junk = "RIFF and then some bytes that are no Ogg page at all";
        ogg_pages pages(sink);
        EXPECT_TRUE(pages.write(junk.data(), 3));
        EXPECT_TRUE(pages.write(junk.data() + 3, junk.size() - 3));
        EXPECT_TRUE(pages.unparsed());
        EXPECT_EQ(out, junk);
    }
    {
        // Stream 111 first, so it is the one renumbered; 222 keeps its serial.
        const std::string a0 = ogg_page_of(111, 40, true), b0 = ogg_page_of(222, 300, true), a1 = ogg_page_of(111, 70000, false);
        const std::string in = a0 + b0 + a1;
        out.clear();
        ogg_pages pages(sink);
        EXPECT_TRUE(pages.write(in.data(), in.size()));
        EXPECT_TRUE(pages.finish());
        ASSERT_EQ(out.size(), in.size());
        EXPECT_EQ(out.substr(a0.size(), b0.size()), b0);
        const auto got = pages_of(out);
        ASSERT_EQ(got.size(), pages_of(in).size());
        ogg_sync_state sync;
        ogg_sync_init(&sync);
        char *buf = ogg_sync_buffer(&sync, static_cast<long>(out.size()));
        std::memcpy(buf, out.data(), out.size());
        ogg_sync_wrote(&sync, static_cast<long>(out.size()));
        ogg_page page;
        std::vector<uint32_t> serials;
        while (ogg_sync_pageout(&sync, &page) == 1) serials.push_back(static_cast<uint32_t>(ogg_page_serialno(&page)));
        ogg_sync_clear(&sync);
        EXPECT_EQ(serials.front(), kOggSerial);
        EXPECT_EQ(serials[1], 222u);
        EXPECT_TRUE(std::all_of(serials.begin() + 2, serials.end(), [](uint32_t s) { return s == kOggSerial; }));
    }
    {
        const std::string page = ogg_page_of(5, 1000, true);
        out.clear();
        ogg_pages pages(sink);
        EXPECT_TRUE(pages.write(page.data(), page.size() - 10));
        EXPECT_EQ(out, "");
        EXPECT_EQ(pages.held(), page.size() - 10);
        EXPECT_TRUE(pages.finish());
        EXPECT_EQ(out, page.substr(0, page.size() - 10));
        EXPECT_EQ(pages.held(), 0u);
    }
    {
        const std::string two = ogg_page_of(5, 100, true) + ogg_page_of(5, 100, false);
        out.clear();
        ogg_pages pages(sink);
        EXPECT_TRUE(pages.write(two.data(), two.size() / 2 + 1));  // the first page out
        refuse = true;
        EXPECT_FALSE(pages.write(two.data() + two.size() / 2 + 1, two.size() / 2 - 1));
        EXPECT_EQ(out.size(), two.size() / 2);
    }
}
