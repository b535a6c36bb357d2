// Damaged input files: cut short, with impossible header fields, or not
// audio at all. Each is made here, from a good file cut or patched byte by
// byte, and each must be refused with one line and exit status 1, without
// a crash, a hang or anything left in the folder, whether it is given as a
// file or through a pipe.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "tool_harness.h"

using namespace tooltest;

namespace {

const std::string kShort = "the file is shorter than its header says; it may be truncated";
const std::string kLayouts = "stereo, quad, quad+lfe, 4.0, 4.1, 5.0, 5.1, 6.0, 6.1, 7.0, 7.1";

std::string line(const std::string &msg) { return "orbisphonic-render: " + msg + "\n"; }

// The bytes of a stereo noise file in `format` as libsndfile writes it;
// 1000 frames of 24-bit samples are 6000 bytes of audio.
std::string good_file(const std::string &dir, int format, int64_t frames = 1000) {
    audio a;
    a.format = format;
    a.words = noise_words(frames * 2, 0.5, 5);
    const std::string path = dir + "/good";
    write_audio(path, a);
    std::string bytes = read_bytes(path);
    std::remove(path.c_str());
    return bytes;
}

// b with `width` bytes at `at` replaced by value.
std::string patched(std::string b, size_t at, uint64_t value, int width, bool big_endian = false) {
    std::string v;
    for (int i = 0; i < width; ++i) v += static_cast<char>((value >> (8 * (big_endian ? width - 1 - i : i))) & 0xff);
    return b.replace(at, v.size(), v);
}

std::string noise_bytes(size_t n, uint32_t seed) {
    std::string b(n, '\0');
    for (auto &c : b) {
        seed ^= seed << 13;
        seed ^= seed >> 17;
        seed ^= seed << 5;
        c = static_cast<char>(seed >> 24);
    }
    return b;
}

struct row {
    std::string name;     // the input's file name
    std::string bytes;    // its content
    std::string message;  // the whole line, or its start when prefix is set
    bool prefix = false;  // libsndfile's own reason follows
};

// Every row is refused into an existing OUT, which keeps its content, and
// into a new name, which does not appear; no temporary file is left.
void expect_refused(const std::string &dir, const std::vector<row> &rows) {
    for (const auto &r : rows) write_text(dir + "/" + r.name, r.bytes);
    write_text(dir + "/out.wav", "old content");
    const std::vector<std::string> before = list_dir(dir);
    for (const auto &r : rows) {
        for (const std::string &out : {dir + "/out.wav", dir + "/new.wav"}) {
            const run_result got = run_tool_within({dir + "/" + r.name, out}, 60);
            EXPECT_FALSE(got.timed_out) << r.name;
            EXPECT_EQ(got.signal, 0) << r.name;
            EXPECT_EQ(got.status, 1) << r.name << ": " << got.err;
            if (r.prefix) {
                const std::string start = line(r.message);
                EXPECT_EQ(got.err.rfind(start.substr(0, start.size() - 1), 0), 0u) << got.err;
                // A reason follows, and the line ends there.
                EXPECT_TRUE(got.err.size() > start.size() && got.err.back() == '\n') << got.err;
                EXPECT_EQ(std::count(got.err.begin(), got.err.end(), '\n'), 1) << got.err;
            } else {
                EXPECT_EQ(got.err, line(r.message)) << r.name;
            }
            EXPECT_EQ(got.out, "") << r.name;
        }
        // Through a pipe, the same verdict in the same words.
        std::string piped_msg = r.message;
        const std::string named = "'" + dir + "/" + r.name + "'";
        if (const size_t at = piped_msg.find(named); at != std::string::npos)
            piped_msg.replace(at, named.size(), "standard input");
        const run_result piped = run_tool_piped({"-", dir + "/new.wav"}, r.bytes);
        EXPECT_EQ(piped.status, 1) << r.name << " through a pipe: " << piped.err;
        if (r.prefix) {
            const std::string start = line(piped_msg);
            EXPECT_EQ(piped.err.rfind(start.substr(0, start.size() - 1), 0), 0u) << piped.err;
            EXPECT_EQ(std::count(piped.err.begin(), piped.err.end(), '\n'), 1) << piped.err;
        } else {
            EXPECT_EQ(piped.err, line(piped_msg)) << r.name << " through a pipe";
        }
        EXPECT_EQ(list_dir(dir), before) << r.name;
        EXPECT_EQ(read_bytes(dir + "/out.wav"), "old content") << r.name;
        // A failure here stays out of the rows after it.
        std::remove((dir + "/new.wav").c_str());
        write_text(dir + "/out.wav", "old content");
    }
}

}  // namespace

// A file that ends inside its header or before the end of the audio its
// header announces, whole frames or part of one, in every container whose
// header states the audio's length.
TEST(RenderDamaged, CutFilesAreCalledTruncated) {
    const std::string dir = scratch_dir("damaged-cut");
    const std::string wav = good_file(dir, SF_FORMAT_WAV | SF_FORMAT_PCM_24);  // 44-byte header
    const std::string aiff = good_file(dir, SF_FORMAT_AIFF | SF_FORMAT_PCM_24);  // 54-byte header
    ASSERT_EQ(wav.size(), 6044u);
    ASSERT_EQ(aiff.size(), 6054u);
    std::vector<row> rows;
    auto cut = [&](const std::string &name, const std::string &bytes) {
        rows.push_back({name, bytes, "cannot read '" + dir + "/" + name + "': " + kShort});
    };
    for (size_t n : {4, 8, 12, 20, 36, 40, 43, 44, 46, 3044, 3045, 3049, 6043})
        cut("wav-" + std::to_string(n) + ".wav", wav.substr(0, n));
    cut("wav-data-size.wav", patched(wav, 40, 12000, 4));  // complete, but the header asks for more
    for (size_t n : {8, 12, 30, 50, 3054, 3055})
        cut("aiff-" + std::to_string(n) + ".aiff", aiff.substr(0, n));
    // Big-endian WAV (RIFX): the same checks with big-endian sizes.
    const std::string rifx = good_file(dir, SF_FORMAT_WAV | SF_FORMAT_PCM_24 | SF_ENDIAN_BIG);
    ASSERT_EQ(rifx.compare(0, 4, "RIFX"), 0);
    for (size_t n : {20, 44, 3044, 6043}) cut("rifx-" + std::to_string(n) + ".wav", rifx.substr(0, n));
    cut("rifx-data-size.wav", patched(rifx, 40, 12000, 4, true));
    for (const auto &[ext, format] : std::vector<std::pair<std::string, int>>{
             {"rf64", SF_FORMAT_RF64}, {"w64", SF_FORMAT_W64}, {"caf", SF_FORMAT_CAF}, {"au", SF_FORMAT_AU}}) {
        const std::string b = good_file(dir, format | SF_FORMAT_PCM_24);
        cut("header." + ext, b.substr(0, 30));
        cut("half." + ext, b.substr(0, b.size() - 3001));
    }
    // FLAC: cut inside its metadata, or where its first frame would start
    // (sync code 0xfff8); a total length in STREAMINFO beyond the frames
    // the file holds; cut inside a frame (libsndfile's reason).
    const std::string flac = good_file(dir, SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 20000);
    ASSERT_EQ(flac.compare(0, 4, "fLaC"), 0);
    ASSERT_EQ(flac.substr(21, 5), std::string("\xf0\x00\x00\x4e\x20", 5));  // 20000 samples
    const size_t first_frame = flac.find("\xff\xf8", 42);
    ASSERT_NE(first_frame, std::string::npos);
    cut("meta.flac", flac.substr(0, 30));
    cut("no-frames.flac", flac.substr(0, first_frame));
    cut("longer.flac", patched(flac, 22, 60000, 4, true));
    rows.push_back({"half.flac", flac.substr(0, flac.size() / 2), "cannot read '" + dir + "/half.flac': ", true});
    expect_refused(dir, rows);
}

// Header fields that cannot describe a readable file: no or absurdly many
// channels, rates the tool does not take, frame sizes that contradict the
// channels and sample size.
TEST(RenderDamaged, ImpossibleHeaderFieldsAreRefused) {
    const std::string dir = scratch_dir("damaged-fields");
    const std::string wav = good_file(dir, SF_FORMAT_WAV | SF_FORMAT_PCM_24);
    const std::string aiff = good_file(dir, SF_FORMAT_AIFF | SF_FORMAT_PCM_24);
    const std::string wav16 = good_file(dir, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    // WAV fmt chunk: channels at 22, rate at 24, block align at 32, bits at 34.
    auto in = [&](const std::string &name) { return "'" + dir + "/" + name + "'"; };
    std::vector<row> rows = {
        {"channels-0.wav", patched(wav, 22, 0, 2), "cannot read " + in("channels-0.wav") + ": ", true},
        {"channels-65535.wav", patched(wav, 22, 65535, 2), "cannot read " + in("channels-65535.wav") + ": ", true},
        {"channels-1024.wav", patched(wav, 22, 1024, 2),
         "cannot read " + in("channels-1024.wav") +
             ": its header is inconsistent (1024 channels of 24 bits take 3072 bytes a frame, it says 6)"},
        {"channels-1024-aligned.wav", patched(patched(wav, 22, 1024, 2), 32, 3072, 2),
         "cannot render " + in("channels-1024-aligned.wav") +
             ": 1024 channels and no channel map; the effect takes " + kLayouts},
        {"align-0.wav", patched(wav, 32, 0, 2),
         "cannot read " + in("align-0.wav") +
             ": its header is inconsistent (2 channels of 24 bits take 6 bytes a frame, it says 0)"},
        {"align-7.wav", patched(wav, 32, 7, 2),
         "cannot read " + in("align-7.wav") +
             ": its header is inconsistent (2 channels of 24 bits take 6 bytes a frame, it says 7)"},
        {"bits-13.wav", patched(wav, 34, 13, 2),
         "cannot read " + in("bits-13.wav") +
             ": its header is inconsistent (2 channels of 13 bits take 4 bytes a frame, it says 6)"},
        {"bits-0.wav", patched(wav, 34, 0, 2), "cannot read " + in("bits-0.wav") + ": ", true},
        {"bits-255.wav", patched(wav, 34, 255, 2), "cannot read " + in("bits-255.wav") + ": ", true},
        {"channels-0.aiff", patched(aiff, 20, 0, 2, true), "cannot read " + in("channels-0.aiff") + ": ", true},
        {"bits-1-of-16.wav", patched(wav16, 34, 1, 2),
         "cannot read " + in("bits-1-of-16.wav") +
             ": its header is inconsistent (2 channels of 1 bit take 2 bytes a frame, it says 4)"},
    };
    for (uint64_t rate : {0ull, 1ull, 7999ull, 768001ull, 0x7fffffffull, 0xffffffffull}) {
        const std::string name = "rate-" + std::to_string(rate) + ".wav";
        rows.push_back({name, patched(wav, 24, rate, 4),
                        "cannot render " + in(name) + ": its rate is " + std::to_string(rate) +
                            " Hz and the tool takes 8000 to 768000 Hz"});
    }
    expect_refused(dir, rows);
}

// Headers that name the wrong thing get the real reason in one line: a WAV
// tagged as MPEG over PCM data (libmpg123's notes stay off the terminal),
// an odd-sized chunk without its pad byte.
TEST(RenderDamaged, MisleadingHeadersGetTheRealReason) {
    const std::string dir = scratch_dir("damaged-reason");
    const std::string wav = good_file(dir, SF_FORMAT_WAV | SF_FORMAT_PCM_24);
    ASSERT_EQ(wav.compare(12, 4, "fmt "), 0);
    ASSERT_EQ(wav.compare(36, 4, "data"), 0);
    std::string odd = wav.substr(0, 36) + "LIST" + std::string("\x05\0\0\0", 4) + "INFOx" + wav.substr(36);
    odd = patched(odd, 4, odd.size() - 8, 4);
    const std::vector<row> rows = {
        {"mpeg.wav", patched(wav, 20, 0x55, 2),
         "cannot read '" + dir + "/mpeg.wav': its header says MPEG audio and its data is not MPEG audio"},
        {"odd.wav", odd,
         "cannot read '" + dir +
             "/odd.wav': its 'LIST' chunk has an odd size (5 bytes) and no pad byte after it, so the chunks that "
             "follow cannot be found"},
    };
    expect_refused(dir, rows);
}

// A long MP3 with a damaged stretch late in it: the decoder's notes about
// it stay off standard error, block after block. Each block's quieting
// gives back the descriptor it saved standard error in: under a limit of
// 32 open descriptors, a descriptor kept per block of 4096 frames would run
// out long before the damage (at block 176 of 352), and the notes would
// show.
TEST(RenderDamaged, DecoderNotesStayQuietThroughALongMp3) {
    const std::string dir = scratch_dir("damaged-mp3");
    audio a;
    a.format = SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III;
    a.words = noise_words(30 * 48000 * 2, 0.3, 9);
    write_audio(dir + "/clean.mp3", a);
    std::string mp3 = read_bytes(dir + "/clean.mp3");
    std::remove((dir + "/clean.mp3").c_str());
    ASSERT_GT(mp3.size(), 100000u);
    std::string junk;
    for (int i = 0; i < 64; ++i) junk += std::string("\0junkjunk", 9);
    mp3.insert(mp3.size() / 2, junk);
    write_text(dir + "/damaged.mp3", mp3);
    const run_result got = run_tool_fd_limited({dir + "/damaged.mp3", dir + "/out.wav", "--quiet"}, 32);
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(got.err, "");
}

// Files that are not audio, or whose audio is scrambled, under audio names.
TEST(RenderDamaged, BytesThatAreNotAudioAreRefused) {
    const std::string dir = scratch_dir("damaged-bytes");
    const std::string png = std::string("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16) + noise_bytes(200, 3);
    const std::string avi = std::string("RIFF\xe4\x0f\0\0AVI LIST", 16) + noise_bytes(4000, 4);
    std::vector<row> rows;
    for (const char *ext : {".wav", ".flac", ".aiff"}) {
        for (const auto &[stem, bytes] : std::vector<std::pair<std::string, std::string>>{
                 {"noise", noise_bytes(4000, 2)}, {"text", std::string(40, 'x') + "\nnot audio\n"}, {"png", png},
                 {"avi", avi}}) {
            const std::string name = stem + ext;
            rows.push_back({name, bytes, "cannot read '" + dir + "/" + name + "': ", true});
        }
    }
    std::string flac = good_file(dir, SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 20000);
    for (size_t i = flac.size() / 2; i < flac.size() / 2 + 64; ++i) flac[i] = static_cast<char>(flac[i] ^ 0x5a);
    rows.push_back({"scrambled.flac", flac, "cannot read '" + dir + "/scrambled.flac': ", true});
    expect_refused(dir, rows);
}

// Writers that cannot seek back leave a placeholder length in the header;
// such files are read to their end, all of it.
TEST(RenderDamaged, PlaceholderLengthsAreReadToTheEnd) {
    const std::string dir = scratch_dir("damaged-placeholder");
    audio a;
    a.words = noise_words(2000, 0.5, 5);
    write_audio(dir + "/ref.wav", a);
    const std::string wav = read_bytes(dir + "/ref.wav");
    a.format = SF_FORMAT_AU | SF_FORMAT_PCM_24;
    write_audio(dir + "/ref.au", a);
    a.format = SF_FORMAT_WAV | SF_FORMAT_PCM_24 | SF_ENDIAN_BIG;
    write_audio(dir + "/ref.rifx", a);
    const std::vector<std::pair<std::string, std::string>> files = {
        {"rifx.wav", read_bytes(dir + "/ref.rifx")},
        {"ffff-rifx.wav", patched(patched(read_bytes(dir + "/ref.rifx"), 4, 0xffffffff, 4, true), 40, 0xffffffff, 4, true)},
        {"ffff.wav", patched(patched(wav, 4, 0xffffffff, 4), 40, 0xffffffff, 4)},
        {"7ffff000.wav", patched(patched(wav, 4, 0x7ffff024, 4), 40, 0x7ffff000, 4)},
        {"ffff.au", patched(read_bytes(dir + "/ref.au"), 8, 0xffffffff, 4, true)},
    };
    for (const auto &[name, bytes] : files) {
        write_text(dir + "/" + name, bytes);
        const run_result got =
            run_tool_within({dir + "/" + name, dir + "/out.wav", "--strategy", "bypass", "--level", "library", "--quiet"}, 60);
        ASSERT_EQ(got.status, 0) << name << ": " << got.err;
        EXPECT_EQ(read_audio(dir + "/out.wav").words, a.words) << name;
        // Through a pipe, the same audio.
        const run_result piped = run_tool_piped({"-", dir + "/piped.wav", "--strategy", "bypass", "--level", "library", "--quiet"}, bytes);
        ASSERT_EQ(piped.status, 0) << name << " through a pipe: " << piped.err;
        EXPECT_EQ(read_audio(dir + "/piped.wav").words, a.words) << name << " through a pipe";
    }
}

namespace {

// A 6-channel (or stereo) file in `format` with libsndfile's 5.1 (stereo)
// channel map, as its bytes.
std::string mapped_file(const std::string &dir, int format, int channels) {
    audio a;
    a.format = format;
    a.channels = channels;
    a.channel_map = channels == 6 ? std::vector<int>{SF_CHANNEL_MAP_LEFT, SF_CHANNEL_MAP_RIGHT, SF_CHANNEL_MAP_CENTER,
                                                     SF_CHANNEL_MAP_LFE, SF_CHANNEL_MAP_REAR_LEFT,
                                                     SF_CHANNEL_MAP_REAR_RIGHT}
                                  : std::vector<int>{SF_CHANNEL_MAP_LEFT, SF_CHANNEL_MAP_RIGHT};
    a.words = noise_words(1000 * channels, 0.5, 7);
    const std::string path = dir + "/mapped";
    write_audio(path, a);
    std::string bytes = read_bytes(path);
    std::remove(path.c_str());
    return bytes;
}

// A FLAC file's bytes with one Vorbis comment block after STREAMINFO.
std::string with_comment(std::string flac, const std::string &comment) {
    auto le32 = [](uint32_t v) {
        std::string b;
        for (int i = 0; i < 4; ++i) b += static_cast<char>((v >> (8 * i)) & 0xff);
        return b;
    };
    const std::string vendor = "test";
    const std::string body = le32(static_cast<uint32_t>(vendor.size())) + vendor + le32(1) +
                             le32(static_cast<uint32_t>(comment.size())) + comment;
    const bool last = (static_cast<unsigned char>(flac[4]) & 0x80) != 0;
    flac[4] = static_cast<char>(flac[4] & 0x7f);
    std::string head(1, static_cast<char>(4 | (last ? 0x80 : 0)));
    for (int i = 2; i >= 0; --i) head += static_cast<char>((body.size() >> (8 * i)) & 0xff);
    return flac.insert(8 + 34, head + body);
}

}  // namespace

// Channel maps that name more or fewer channels than the file has, or are
// not maps: a CAF 'chan' or AIFF 'CHAN' layout tag, bitmap or description
// count, a FLAC channel-mask comment. Each is refused with the counts or the
// comment named (a layout that names more channels once read past the
// frames, and libsndfile past its own map for an AIFF layout).
TEST(RenderDamaged, ChannelMapsThatMiscountAreRefused) {
    const std::string dir = scratch_dir("damaged-maps");
    const std::string caf6 = mapped_file(dir, SF_FORMAT_CAF | SF_FORMAT_PCM_24, 6);
    const std::string caf2 = mapped_file(dir, SF_FORMAT_CAF | SF_FORMAT_PCM_24, 2);
    const std::string aiff6 = mapped_file(dir, SF_FORMAT_AIFF | SF_FORMAT_PCM_24, 6);
    const size_t chan6 = caf6.find("chan"), chan2 = caf2.find("chan"), chan_a = aiff6.find("CHAN");
    ASSERT_NE(chan6, std::string::npos);
    ASSERT_NE(chan2, std::string::npos);
    ASSERT_NE(chan_a, std::string::npos);
    const size_t tag6 = chan6 + 12, tag2 = chan2 + 12, tag_a = chan_a + 8;  // after the id and the length
    ASSERT_EQ(caf6.substr(tag6, 4), std::string("\0\x79\0\x06", 4));  // MPEG 5.1 A
    auto in = [&](const std::string &name) { return "'" + dir + "/" + name + "'"; };
    std::vector<row> rows;
    auto miscount = [&](const std::string &name, const std::string &bytes, const std::string &what, int named,
                        int has) {
        rows.push_back({name, bytes,
                        "cannot read " + in(name) + ": " + what + " names " + std::to_string(named) +
                            " channels and the file has " + std::to_string(has)});
    };
    miscount("tag-6.1-on-6.caf", patched(caf6, tag6, (125u << 16) | 6, 4, true),
             "its 'chan' channel layout (tag 0x7d0006)", 7, 6);
    miscount("tag-7.1-on-6.caf", patched(caf6, tag6, (128u << 16) | 6, 4, true),
             "its 'chan' channel layout (tag 0x800006)", 8, 6);
    miscount("tag-7.1-on-2.caf", patched(caf2, tag2, (128u << 16) | 2, 4, true),
             "its 'chan' channel layout (tag 0x800002)", 8, 2);
    miscount("tag-stereo-on-6.caf", patched(caf6, tag6, (101u << 16) | 6, 4, true),
             "its 'chan' channel layout (tag 0x650006)", 2, 6);
    miscount("tag-quad-on-6.caf", patched(caf6, tag6, (108u << 16) | 6, 4, true),
             "its 'chan' channel layout (tag 0x6c0006)", 4, 6);
    miscount("tag-unknown-8-on-6.caf", patched(caf6, tag6, (200u << 16) | 8, 4, true),
             "its 'chan' channel layout (tag 0xc80008)", 8, 6);
    miscount("bitmap-on-6.caf", patched(patched(caf6, tag6, 1u << 16, 4, true), tag6 + 4, 0x3, 4, true),
             "its 'chan' channel layout (bitmap 0x3)", 2, 6);
    miscount("descriptions-on-6.caf", patched(patched(caf6, tag6, 0, 4, true), tag6 + 8, 8, 4, true),
             "its 'chan' channel layout", 8, 6);
    // AIFF: the CHAN count is checked before libsndfile reads the layout.
    miscount("tag-7.1-on-6.aiff", patched(aiff6, tag_a, (128u << 16) | 8, 4, true),
             "its 'CHAN' channel layout (tag 0x800008)", 8, 6);
    miscount("tag-stereo-on-6.aiff", patched(aiff6, tag_a, (101u << 16) | 2, 4, true),
             "its 'CHAN' channel layout (tag 0x650002)", 2, 6);
    miscount("tag-6.1-on-6.aiff", patched(aiff6, tag_a, (125u << 16) | 6, 4, true),
             "its 'CHAN' channel layout (tag 0x7d0006)", 7, 6);
    // FLAC's channel-mask comment: a mask with more bits than channels, or
    // no number at all.
    const std::string flac = good_file(dir, SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 2000);
    miscount("mask-5.1-on-2.flac", with_comment(flac, "WAVEFORMATEXTENSIBLE_CHANNEL_MASK=0x3f"),
             "its WAVEFORMATEXTENSIBLE_CHANNEL_MASK comment '0x3f'", 6, 2);
    for (const auto &[stem, value] : std::vector<std::pair<std::string, std::string>>{
             {"0x", "0x"}, {"minus", "-1"}, {"garbage", "0x3 garbage"}, {"space", " 3"}, {"empty", ""},
             {"huge", "0x10000000000000000"}}) {
        const std::string name = "mask-" + stem + ".flac";
        rows.push_back({name, with_comment(flac, "WAVEFORMATEXTENSIBLE_CHANNEL_MASK=" + value),
                        "cannot read " + in(name) + ": its WAVEFORMATEXTENSIBLE_CHANNEL_MASK comment '" + value +
                            "' is not a channel mask"});
    }
    expect_refused(dir, rows);
    // The same files with their own counts render.
    for (const auto &[name, bytes] : std::vector<std::pair<std::string, std::string>>{
             {"good.caf", caf6}, {"good.aiff", aiff6},
             {"good-mask.flac", with_comment(flac, "WAVEFORMATEXTENSIBLE_CHANNEL_MASK=0x3")},
             {"good-decimal.flac", with_comment(flac, "WAVEFORMATEXTENSIBLE_CHANNEL_MASK=3")}}) {
        write_text(dir + "/" + name, bytes);
        const run_result got = run_tool_within({dir + "/" + name, dir + "/ok.wav", "--quiet"}, 60);
        EXPECT_EQ(got.status, 0) << name << ": " << got.err;
    }
}

// A CAF 'chan' chunk that lists a description per channel places each
// channel by its label (1 L, 2 R, 3 C, 4 LFE, 5 Ls, 6 Rs, 10 and 11 the side
// pair ...), in whatever order the file stores them: here left and right
// and the surround pair stored swapped, and the surround pair labelled as
// the side pair, render as the same audio stored in 5.1's order.
TEST(RenderChannelMaps, CafChannelDescriptionsPlaceEachChannel) {
    const std::string dir = scratch_dir("caf-descriptions");
    const std::string caf6 = mapped_file(dir, SF_FORMAT_CAF | SF_FORMAT_PCM_24, 6);
    const size_t chan = caf6.find("chan");
    ASSERT_NE(chan, std::string::npos);
    uint64_t size = 0;
    for (int i = 0; i < 8; ++i) size = size << 8 | static_cast<unsigned char>(caf6[chan + 4 + i]);
    write_text(dir + "/tag.caf", caf6);
    const audio stored = read_audio(dir + "/tag.caf");
    ASSERT_EQ(stored.channels, 6);
    struct row {
        const char *name;
        uint32_t labels[6];
        int order[6];  // the stored channel that is the 5.1 channel k
    };
    const row rows[] = {
        {"in 5.1's order", {1, 2, 3, 4, 5, 6}, {0, 1, 2, 3, 4, 5}},
        {"pairs swapped", {2, 1, 3, 4, 6, 5}, {1, 0, 2, 3, 5, 4}},
        {"centre first, side pair", {3, 4, 1, 2, 10, 11}, {2, 3, 0, 1, 4, 5}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        std::string body = patched(std::string(12, '\0'), 8, 6, 4, true);  // tag 0: descriptions; bitmap 0; 6
        for (uint32_t label : r.labels) body += patched(std::string(20, '\0'), 0, label, 4, true);
        std::string bytes = caf6;
        bytes.replace(chan + 12, static_cast<size_t>(size), body);
        bytes = patched(bytes, chan + 4, body.size(), 8, true);
        write_text(dir + "/described.caf", bytes);
        audio plain = stored;
        plain.format = SF_FORMAT_WAV | SF_FORMAT_PCM_24;
        for (int64_t f = 0; f < stored.frames(); ++f)
            for (int k = 0; k < 6; ++k)
                plain.words[static_cast<size_t>(f * 6 + k)] = stored.words[static_cast<size_t>(f * 6 + r.order[k])];
        write_audio(dir + "/plain.wav", plain);
        const run_result want = run_tool({dir + "/plain.wav", dir + "/want.wav", "--quiet"});
        const run_result got = run_tool({dir + "/described.caf", dir + "/got.wav", "--quiet"});
        ASSERT_EQ(want.status, 0) << want.err;
        ASSERT_EQ(got.status, 0) << got.err;
        EXPECT_EQ(read_audio(dir + "/got.wav").words, read_audio(dir + "/want.wav").words);
    }
}

namespace {

// b with `width` bytes at `at` replaced by value, little-endian, as many as
// there are bytes (8 for W64 lengths).
std::string le_patched(const std::string &b, size_t at, uint64_t value, int width) {
    return patched(b, at, value, width, false);
}

// A stream ffmpeg writes to a pipe (it cannot seek back to fill in lengths).
std::string ffmpeg_stream(const std::string &in, const std::string &args) {
    const std::string out = in + ".stream";
    const std::string cmd = "ffmpeg -nostdin -hide_banner -loglevel quiet -i '" + in + "' " + args + " - | cat > '" +
                            out + "'";
    if (std::system(cmd.c_str()) != 0) return "";
    std::string b = read_bytes(out);
    std::remove(out.c_str());
    return b;
}

}  // namespace

// The same bytes as a file and through a pipe give the same verdict and
// the same audio: streams with placeholder lengths (ffmpeg's W64 and AIFF,
// sox's AIFF, W64 and CAF, laid out here byte for byte as sox sends them,
// its header again before the audio and at the end), files whose lengths
// disagree with their bytes. Each stream is longer than the megabyte that
// is checked before the rest is read as it comes.
TEST(RenderDamaged, StreamsAndFilesGetTheSameVerdictAndAudio) {
    const std::string dir = scratch_dir("damaged-agree");
    audio a;
    a.words = noise_words(200000 * 2, 0.5, 11);  // 1.2 MB of 24-bit stereo
    write_audio(dir + "/ref.wav", a);
    auto file_of = [&](int format) {
        audio b = a;
        b.format = format;
        write_audio(dir + "/ref.x", b);
        std::string bytes = read_bytes(dir + "/ref.x");
        std::remove((dir + "/ref.x").c_str());
        return bytes;
    };
    const std::string w64 = file_of(SF_FORMAT_W64 | SF_FORMAT_PCM_24);
    const std::string aiff = file_of(SF_FORMAT_AIFF | SF_FORMAT_PCM_24);
    const std::string caf = file_of(SF_FORMAT_CAF | SF_FORMAT_PCM_24);
    const std::string wav = read_bytes(dir + "/ref.wav");
    const size_t audio_bytes = a.words.size() * 3;
    // Where each one's audio starts, after its data chunk's header.
    const size_t w64_data = w64.find("data"), aiff_ssnd = aiff.find("SSND"), caf_data = caf.find("data");
    ASSERT_EQ(w64.size(), w64_data + 24 + audio_bytes);
    ASSERT_EQ(aiff.size(), aiff_ssnd + 16 + audio_bytes);
    ASSERT_EQ(caf.size(), caf_data + 16 + audio_bytes);
    ASSERT_EQ(wav.compare(36, 4, "data"), 0);

    // sox's W64 stream: RIFF length 0, data length 23 (less than its own
    // header), the header twice, the audio, the header twice more.
    const std::string w64_head = le_patched(le_patched(w64.substr(0, w64_data + 24), 16, 0, 8), w64_data + 16, 23, 8);
    const std::string sox_w64 = w64_head + w64_head + w64.substr(w64_data + 24) + w64_head + w64_head;
    // sox's AIFF stream: FORM and SSND lengths at its placeholders.
    const std::string sox_aiff = patched(patched(aiff, 4, 0x7f00004c, 4, true), aiff_ssnd + 4, 0x7f000004, 4, true);
    // sox's CAF stream: a data chunk of 4 bytes (the edit count), the header
    // twice, the audio, then the header with its real length.
    const std::string caf_head = patched(caf.substr(0, caf_data + 16), caf_data + 4, 4, 8, true);
    const std::string sox_caf = caf_head + caf_head + caf.substr(caf_data + 16) + caf.substr(0, caf_data + 16);
    // A W64 file with a legal chunk after its data ('junk', 680 bytes).
    const std::string junk = "junk" + w64.substr(w64_data + 4, 12) + le_patched(std::string(8, '\0'), 0, 24 + 680, 8) +
                             noise_bytes(680, 9);
    const size_t half_frames = 100000;

    struct agree_row {
        std::string name, bytes;
        int64_t frames;       // of the reference's audio the render holds; 0: refused
        std::string message;  // the refusal, after "cannot read IN: "; empty: libsndfile's, the same both ways
    };
    const std::vector<agree_row> rows = {
        {"ffmpeg.w64", ffmpeg_stream(dir + "/ref.wav", "-c:a pcm_s24le -f w64"), 200000, ""},
        {"ffmpeg.aiff", ffmpeg_stream(dir + "/ref.wav", "-c:a pcm_s24be -f aiff"), 200000, ""},
        {"sox.w64", sox_w64, 200000, ""},
        {"sox.aiff", sox_aiff, 200000, ""},
        {"sox.caf", sox_caf, 200000, ""},
        {"chunk-after-data.w64", w64 + junk, 200000, ""},
        {"data-half.w64", le_patched(w64, w64_data + 16, 24 + half_frames * 6, 8) + junk, 100000, ""},
        {"zero-lengths.wav", patched(patched(wav, 4, 0, 4), 40, 0, 4), 200000, ""},
        {"version-2.caf", patched(caf, 4, 2, 2, true), 200000, ""},
        {"part-frame-long.w64", le_patched(w64, w64_data + 16, 24 + audio_bytes + 3, 8), 0, kShort},
        {"part-frame-long.aiff",
         patched(patched(aiff, aiff_ssnd + 4, 8 + audio_bytes + 3, 4, true), 4, aiff.size() - 8 + 3, 4, true), 0,
         kShort},
        // A FORM length of 0 contradicts any SSND length: to the end, also
        // where the SSND length is too short for its own fields.
        {"form-0-ssnd-short.aiff", patched(patched(aiff, 4, 0, 4, true), aiff_ssnd + 4, 6144, 4, true), 200000, ""},
        {"form-0-ssnd-4.aiff", patched(patched(aiff, 4, 0, 4, true), aiff_ssnd + 4, 4, 4, true), 200000, ""},
        // Damage libsndfile refuses: a damaged RIFF GUID with a data length
        // past the stream's end, a WAV data chunk's id; judged on all of
        // the bytes both ways.
        {"guid-and-long-data.w64", le_patched(patched(w64, 11, 0x78, 1), w64_data + 16, uint64_t{1} << 33, 8), 0,
         kShort},
        {"no-data-id.wav", patched(wav, 36, 0x61746164 ^ 0x20, 4), 0, ""},
        // A chunk of odd size before the audio that runs far past the end.
        {"huge-odd-chunk.wav",
         wav.substr(0, 36) + "LIST" + le_patched(std::string(4, '\0'), 0, 4, 4) + "INFO" + std::string("\xff\x07\xef\xff", 4) +
             le_patched(std::string(4, '\0'), 0, 0xc1000001, 4) + wav.substr(36),
         0, kShort},
    };
    for (const agree_row &r : rows) {
        ASSERT_GT(r.bytes.size(), size_t{1} << 20) << r.name;
        write_text(dir + "/" + r.name, r.bytes);
        const run_result file = run_tool_within({dir + "/" + r.name, dir + "/file.wav", "--strategy", "bypass", "--level", "library", "--quiet"}, 60);
        const run_result piped = run_tool_piped({"-", dir + "/piped.wav", "--strategy", "bypass", "--level", "library", "--quiet"}, r.bytes);
        if (r.frames == 0) {
            EXPECT_EQ(file.status, 1) << r.name;
            EXPECT_EQ(piped.status, 1) << r.name;
            if (r.message.empty()) {
                const std::string start = "orbisphonic-render: cannot read '" + dir + "/" + r.name + "': ";
                ASSERT_EQ(file.err.rfind(start, 0), 0u) << file.err;
                EXPECT_EQ(piped.err, line("cannot read standard input: " + file.err.substr(start.size(), file.err.size() - start.size() - 1)))
                    << r.name;
            } else {
                EXPECT_EQ(file.err, line("cannot read '" + dir + "/" + r.name + "': " + r.message)) << r.name;
                EXPECT_EQ(piped.err, line("cannot read standard input: " + r.message)) << r.name;
            }
            continue;
        }
        ASSERT_EQ(file.status, 0) << r.name << ": " << file.err;
        ASSERT_EQ(piped.status, 0) << r.name << " through a pipe: " << piped.err;
        const std::vector<int32_t> want(a.words.begin(), a.words.begin() + 2 * r.frames);
        EXPECT_EQ(read_audio(dir + "/file.wav").words, want) << r.name;
        EXPECT_EQ(read_audio(dir + "/piped.wav").words, want) << r.name << " through a pipe";
        std::remove((dir + "/file.wav").c_str());
        std::remove((dir + "/piped.wav").c_str());
    }
}
