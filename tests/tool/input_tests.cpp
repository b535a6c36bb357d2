// What the renderer takes in: Ogg Vorbis and Opus in their own channel
// order, mono, ffmpeg's layout names, lossy and 8-bit input, standard input
// and streams of unknown length, FLAC whose stated length is wrong, and
// float input above full scale.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "tool_harness.h"

using namespace tooltest;

namespace {

std::string line(const std::string &msg) { return "orbisphonic-render: " + msg + "\n"; }

audio noise(int channels, int64_t frames, double peak = 0.25, uint32_t seed = 21) {
    audio a;
    a.channels = channels;
    a.words = noise_words(frames * channels, peak, seed);
    return a;
}

std::string patched(std::string b, size_t at, uint64_t value, int width, bool big_endian = false) {
    std::string v;
    for (int i = 0; i < width; ++i) v += static_cast<char>((value >> (8 * (big_endian ? width - 1 - i : i))) & 0xff);
    return b.replace(at, v.size(), v);
}

// A FLAC file of 20000 stereo frames with STREAMINFO's total (36 bits from
// the low nibble of byte 21) set to `total`.
std::string flac_stating(const std::string &dir, uint64_t total, const audio &a) {
    write_audio(dir + "/ref.flac", a);
    std::string b = read_bytes(dir + "/ref.flac");
    b[21] = static_cast<char>((static_cast<unsigned char>(b[21]) & 0xf0) | ((total >> 32) & 0x0f));
    return patched(b, 22, total & 0xffffffffu, 4, true);
}

}  // namespace

// Vorbis and Opus keep 5.1 as FL FC FR BL BR LFE and 7.1 as FL FC FR SL SR
// BL BR LFE: such a file renders exactly like its decoded audio written to
// a WAV file in WAV order.
TEST(RenderInput, OggVorbisAndOpusRenderLikeTheSameAudioInWav) {
    const std::string dir = scratch_dir("ogg");
    struct row {
        int sub, channels;
        std::vector<int> from;  // WAV channel k is Ogg channel from[k]
    };
    const std::vector<row> rows = {
        {SF_FORMAT_VORBIS, 6, {0, 2, 1, 5, 3, 4}},
        {SF_FORMAT_VORBIS, 8, {0, 2, 1, 7, 5, 6, 3, 4}},
        {SF_FORMAT_OPUS, 6, {0, 2, 1, 5, 3, 4}},
        {SF_FORMAT_OPUS, 8, {0, 2, 1, 7, 5, 6, 3, 4}},
    };
    for (const auto &r : rows) {
        const std::string tag = std::to_string(r.sub) + "-" + std::to_string(r.channels);
        audio a = noise(r.channels, 9600);
        a.format = SF_FORMAT_OGG | r.sub;
        const std::string ogg = dir + "/in-" + tag + ".ogg";
        write_audio(ogg, a);
        // The decoded audio, as the renderer reads it, into WAV order.
        SF_INFO info{};
        SNDFILE *f = sf_open(ogg.c_str(), SFM_READ, &info);
        ASSERT_NE(f, nullptr);
        std::vector<double> d(static_cast<size_t>(info.frames * info.channels));
        ASSERT_EQ(sf_readf_double(f, d.data(), info.frames), info.frames);
        sf_close(f);
        std::vector<double> w(d.size());
        for (int64_t i = 0; i < info.frames; ++i)
            for (int k = 0; k < r.channels; ++k)
                w[static_cast<size_t>(i * r.channels + k)] = d[static_cast<size_t>(i * r.channels + r.from[static_cast<size_t>(k)])];
        SF_INFO winfo{};
        winfo.samplerate = 48000;
        winfo.channels = r.channels;
        winfo.format = SF_FORMAT_WAV | SF_FORMAT_DOUBLE;
        const std::string wav = dir + "/in-" + tag + ".wav";
        f = sf_open(wav.c_str(), SFM_WRITE, &winfo);
        ASSERT_NE(f, nullptr);
        sf_writef_double(f, w.data(), info.frames);
        sf_close(f);
        for (const std::string &in : {ogg, wav}) {
            const run_result got = run_tool({in, in + ".out.wav", "--format", "pcm24", "--quiet"});
            ASSERT_EQ(got.status, 0) << in << ": " << got.err;
        }
        const audio from_ogg = read_audio(ogg + ".out.wav"), from_wav = read_audio(wav + ".out.wav");
        EXPECT_EQ(from_ogg.frames(), info.frames) << tag;
        EXPECT_EQ(from_ogg.words, from_wav.words) << tag;
    }
}

// Mono is rendered as stereo with left equal to right, from a plain mono
// file and from one whose map says mono.
TEST(RenderInput, MonoRendersAsStereoWithLeftEqualToRight) {
    const std::string dir = scratch_dir("mono");
    const audio m = noise(1, 5000, 0.5);
    write_audio(dir + "/mono.wav", m);
    audio mapped = m;
    mapped.format = SF_FORMAT_CAF | SF_FORMAT_PCM_24;
    mapped.channel_map = {SF_CHANNEL_MAP_MONO};
    write_audio(dir + "/mono.caf", mapped);
    audio st;
    for (int32_t w : m.words) st.words.insert(st.words.end(), {w, w});
    write_audio(dir + "/stereo.wav", st);
    for (const char *name : {"mono.wav", "mono.caf", "stereo.wav"}) {
        // The library's level: the matched level has a gain of its own for
        // mono input.
        const run_result got = run_tool({dir + "/" + name, dir + "/out-" + name + ".wav", "--quiet", "--level", "library"});
        ASSERT_EQ(got.status, 0) << name << ": " << got.err;
    }
    const audio ref = read_audio(dir + "/out-stereo.wav.wav");
    EXPECT_EQ(ref.frames(), 5000);
    EXPECT_EQ(read_audio(dir + "/out-mono.wav.wav").words, ref.words);
    EXPECT_EQ(read_audio(dir + "/out-mono.caf.wav").words, ref.words);
    const run_result got = run_tool({dir + "/mono.wav", dir + "/o.wav"});
    EXPECT_EQ(got.err.rfind("orbisphonic-render: wrote " + dir + "/o.wav (mono to stereo,", 0), 0u) << got.err;
}

// --layout takes ffmpeg's names in ffmpeg's channel orders: a file without a
// channel map rendered with the name sounds like the same channels in a file
// whose map names them.
TEST(RenderInput, FfmpegLayoutNamesMatchTheMaskedFile) {
    const std::string dir = scratch_dir("ffmpeg-layouts");
    const int L = SF_CHANNEL_MAP_LEFT, R = SF_CHANNEL_MAP_RIGHT, C = SF_CHANNEL_MAP_CENTER, LFE = SF_CHANNEL_MAP_LFE,
              BL = SF_CHANNEL_MAP_REAR_LEFT, BR = SF_CHANNEL_MAP_REAR_RIGHT, BC = SF_CHANNEL_MAP_REAR_CENTER,
              SL = SF_CHANNEL_MAP_SIDE_LEFT, SR = SF_CHANNEL_MAP_SIDE_RIGHT;
    struct row {
        std::string name;
        std::vector<int> map;
    };
    const std::vector<row> rows = {
        {"6.1", {L, R, C, LFE, BC, SL, SR}},       {"6.1(back)", {L, R, C, LFE, BL, BR, BC}},
        {"6.0", {L, R, C, BC, SL, SR}},            {"hexagonal", {L, R, C, BL, BR, BC}},
        {"5.1(side)", {L, R, C, LFE, SL, SR}},     {"5.0(side)", {L, R, C, SL, SR}},
        {"quad(side)", {L, R, SL, SR}},            {"4.0", {L, R, C, BC}},
        {"7.1", {L, R, C, LFE, BL, BR, SL, SR}},   {"mono", {C}},
    };
    for (const auto &r : rows) {
        const int ch = static_cast<int>(r.map.size());
        audio plain = noise(ch, 3000, 0.25, 31);
        const std::string a = dir + "/plain.wav", b = dir + "/masked.wav";
        write_audio(a, plain);
        audio masked = plain;
        masked.format = SF_FORMAT_WAVEX | SF_FORMAT_PCM_24;
        masked.channel_map = r.map;
        write_audio(b, masked);
        const run_result named = run_tool({a, dir + "/named.wav", "--layout", r.name, "--quiet"});
        ASSERT_EQ(named.status, 0) << r.name << ": " << named.err;
        ASSERT_EQ(run_tool({b, dir + "/mapped.wav", "--quiet"}).status, 0) << r.name;
        EXPECT_EQ(read_audio(dir + "/named.wav").words, read_audio(dir + "/mapped.wav").words) << r.name;
    }
}

// Lossy input decodes to float but gets 24-bit integer output; 8-bit input
// gets 16-bit output.
TEST(RenderInput, LossyInputGivesTwentyFourBitsAndEightBitInputSixteen) {
    const std::string dir = scratch_dir("lossy");
    audio v = noise(2, 4800);
    v.format = SF_FORMAT_OGG | SF_FORMAT_VORBIS;
    write_audio(dir + "/in.ogg", v);
    audio u8 = noise(2, 4800);
    u8.format = SF_FORMAT_WAV | SF_FORMAT_PCM_U8;
    write_audio(dir + "/in8.wav", u8);
    struct row {
        std::string in, out;
        int expect;
    };
    const std::vector<row> rows = {
        {"in.ogg", "a.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_24},
        {"in.ogg", "b.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_24},
        {"in8.wav", "c.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16},
        {"in8.wav", "d.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16},
    };
    for (const auto &r : rows) {
        const run_result got = run_tool({dir + "/" + r.in, dir + "/" + r.out, "--quiet"});
        ASSERT_EQ(got.status, 0) << r.out << ": " << got.err;
        EXPECT_EQ(read_audio(dir + "/" + r.out).format, r.expect) << r.out;
    }
}

// "-" reads standard input, also a pipe that cannot seek: a WAV stream with
// 0xffffffff placeholder lengths (as ffmpeg writes to a pipe) is read to its
// end, not called truncated; a stream with a real length that ends early
// still is. "-" as OUT writes a WAV stream with the same placeholders, or
// the type --type names.
TEST(RenderInput, StandardInputAndOutputAsPipes) {
    const std::string dir = scratch_dir("pipes");
    const audio a = noise(2, 6000, 0.5, 41);
    write_audio(dir + "/in.wav", a);
    const std::string wav = read_bytes(dir + "/in.wav");
    ASSERT_EQ(wav.compare(36, 4, "data"), 0);
    const std::string streamed = patched(patched(wav, 4, 0xffffffff, 4), 40, 0xffffffff, 4);
    ASSERT_EQ(run_tool({dir + "/in.wav", dir + "/ref.wav", "--quiet"}).status, 0);
    const audio ref = read_audio(dir + "/ref.wav");
    for (const std::string in : {"-", "/dev/stdin"}) {
        const run_result got = run_tool_piped({in, dir + "/out.wav", "--quiet"}, streamed);
        ASSERT_EQ(got.status, 0) << in << ": " << got.err;
        EXPECT_EQ(read_audio(dir + "/out.wav").words, ref.words) << in;
    }
    // FLAC from a pipe too (libsndfile needs to seek in it: it is copied first).
    audio fl = a;
    fl.format = SF_FORMAT_FLAC | SF_FORMAT_PCM_24;
    write_audio(dir + "/in.flac", fl);
    run_result got;
    for (const std::string in : {"-", "/dev/stdin"}) {
        got = run_tool_piped({in, dir + "/out.wav", "--quiet"}, read_bytes(dir + "/in.flac"));
        ASSERT_EQ(got.status, 0) << in << ": " << got.err;
        EXPECT_EQ(read_audio(dir + "/out.wav").words, ref.words) << in;
    }
    // A real length that the stream does not reach.
    got = run_tool_piped({"-", dir + "/cut.wav"}, wav.substr(0, wav.size() - 600));
    EXPECT_EQ(got.status, 1);
    EXPECT_EQ(got.err, line("cannot read standard input: the file is shorter than its header says; it may be truncated"));
    EXPECT_FALSE(exists(dir + "/cut.wav"));
    // Nothing at all on standard input.
    got = run_tool_piped({"-", dir + "/none.wav"}, "");
    EXPECT_EQ(got.status, 1);
    EXPECT_EQ(got.err, line("cannot use standard input: it holds no audio"));

    // Standard output: a WAV stream with placeholder lengths, the audio of
    // the file render.
    got = run_tool_piped({"-", "-", "--quiet"}, streamed);
    ASSERT_EQ(got.status, 0) << got.err;
    ASSERT_GT(got.out.size(), 44u);
    EXPECT_EQ(got.out.compare(0, 4, "RIFF"), 0);
    EXPECT_EQ(got.out.substr(4, 4), std::string(4, '\xff'));
    const size_t data = got.out.find("data");
    ASSERT_NE(data, std::string::npos);
    EXPECT_EQ(got.out.substr(data + 4, 4), std::string(4, '\xff'));
    write_text(dir + "/stdout.wav", got.out);
    EXPECT_EQ(read_audio(dir + "/stdout.wav").words, ref.words);
    for (const std::string type : {"flac", "au"}) {
        got = run_tool_piped({"-", "-", "--type", type, "--quiet"}, streamed);
        ASSERT_EQ(got.status, 0) << type << ": " << got.err;
        write_text(dir + "/stdout." + type, got.out);
        const audio o = read_audio(dir + "/stdout." + type);
        EXPECT_EQ(std::vector<int32_t>(o.words.begin(), o.words.begin() + static_cast<long>(ref.words.size())), ref.words) << type;
    }
    got = run_tool_piped({"-", "-", "--type", "aiff"}, streamed);
    EXPECT_EQ(got.status, 2);
    EXPECT_EQ(got.err, line("cannot stream AIFF to standard output; use --type wav, au or flac (see --help)"));
    EXPECT_EQ(got.out, "");
}

// A FLAC file whose STREAMINFO total is 0 (unknown, as sox and ffmpeg leave
// it when they write to a pipe) is read to its end; one whose total
// understates its audio, or that holds no frames at all, is refused.
TEST(RenderInput, FlacLengthsAsStatedOrUnknown) {
    const std::string dir = scratch_dir("flac-lengths");
    audio a = noise(2, 20000, 0.5, 51);
    for (auto &w : a.words) w &= ~0xffff;
    a.format = SF_FORMAT_FLAC | SF_FORMAT_PCM_16;
    write_text(dir + "/unknown.flac", flac_stating(dir, 0, a));
    write_text(dir + "/short.flac", flac_stating(dir, 10000, a));
    audio none;
    none.format = SF_FORMAT_FLAC | SF_FORMAT_PCM_16;
    write_audio(dir + "/empty.flac", none);
    run_result got = run_tool({dir + "/unknown.flac", dir + "/out.wav", "--strategy", "bypass", "--level", "library", "--quiet"});
    ASSERT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(read_audio(dir + "/out.wav").words, a.words);
    // Resampled and faded out, an unknown length still comes out whole.
    audio a96 = a;
    a96.rate = 96000;
    write_text(dir + "/unknown96.flac", flac_stating(dir, 0, a96));
    got = run_tool({dir + "/unknown96.flac", dir + "/out96.wav", "--fade-out", "--quiet"});
    ASSERT_EQ(got.status, 0) << got.err;
    const audio o96 = read_audio(dir + "/out96.wav");
    EXPECT_EQ(o96.frames(), 20000);
    EXPECT_EQ(o96.rate, 96000);
    // The fade ends at the last frame (silent but for the resampler's ringing).
    int64_t tail = 0;
    for (size_t i = o96.words.size() - 20; i < o96.words.size(); ++i) tail = std::max<int64_t>(tail, std::llabs(o96.words[i]));
    EXPECT_LT(tail, 1 << 20);

    got = run_tool({dir + "/short.flac", dir + "/short.wav"});
    EXPECT_EQ(got.status, 1);
    EXPECT_EQ(got.err, line("cannot read '" + dir +
                            "/short.flac': it holds more audio than its header says (20000 frames, the header says "
                            "10000); it may be damaged"));
    got = run_tool({dir + "/empty.flac", dir + "/empty.wav"});
    EXPECT_EQ(got.status, 1);
    EXPECT_EQ(got.err, line("cannot use '" + dir + "/empty.flac': it holds no audio"));
    EXPECT_FALSE(exists(dir + "/short.wav"));
    EXPECT_FALSE(exists(dir + "/empty.wav"));
}

// Float input beyond full scale is clamped for the effect; the summary gives
// the input's real peak and how many samples were clamped.
TEST(RenderInput, PeakAboveFullScaleIsReportedWithTheClampedCount) {
    const std::string dir = scratch_dir("over");
    SF_INFO info{};
    info.samplerate = 48000;
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE *f = sf_open((dir + "/in.wav").c_str(), SFM_WRITE, &info);
    ASSERT_NE(f, nullptr);
    std::vector<float> s(2000, 0.25f);
    s[10] = 1.4f;    // +2.92 dBFS
    s[11] = -1.2f;
    s[12] = 1.0f;    // full scale itself is not counted
    sf_writef_float(f, s.data(), 1000);
    sf_close(f);
    const run_result got = run_tool({dir + "/in.wav", dir + "/out.wav"});
    ASSERT_EQ(got.status, 0) << got.err;
    EXPECT_NE(got.err.find("\n  peak in          +2.92 dBFS (2 samples above full scale, clamped)\n"), std::string::npos)
        << got.err;
}
