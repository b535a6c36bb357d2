// IN as a stream (a pipe that cannot seek): the same header checks and the
// same audio as the file, streaming placeholder lengths read to the end,
// and reads that a signal ends.
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include "tool_harness.h"

using namespace tooltest;

namespace {

std::string line(const std::string &msg) { return "orbisphonic-render: " + msg + "\n"; }

std::string patched(std::string b, size_t at, uint64_t value, int width, bool big_endian = false) {
    std::string v;
    for (int i = 0; i < width; ++i) v += static_cast<char>((value >> (8 * (big_endian ? width - 1 - i : i))) & 0xff);
    return b.replace(at, v.size(), v);
}

audio stereo(int64_t frames, uint32_t seed, int format = SF_FORMAT_WAV | SF_FORMAT_PCM_24) {
    audio a;
    a.format = format;
    a.words = noise_words(frames * 2, 0.5, seed);
    return a;
}

// More frames than the tool keeps of a stream's head (1 MiB) in 24-bit stereo.
constexpr int64_t kLong = 250000;

}  // namespace

// A stream that stops sending without ending, anywhere before or after its
// header, ends on SIGTERM or SIGINT within a second, with nothing written.
TEST(RenderStream, AStalledStreamEndsOnASignalWithinASecond) {
    const std::string dir = scratch_dir("stream-stalled");
    write_audio(dir + "/in.wav", stereo(48000, 3));
    const std::string wav = read_bytes(dir + "/in.wav");
    for (size_t head : {size_t{0}, size_t{20}, size_t{5000}}) {
        for (int sig : {SIGTERM, SIGINT}) {
            double took = 0;
            const run_result got =
                run_tool_stalled({"-", dir + "/out.wav"}, wav.substr(0, head), sig, 300, took);
            EXPECT_FALSE(got.timed_out) << head << " " << sig;
            EXPECT_LT(took, 1.0) << head << " " << sig;
            EXPECT_EQ(got.status, 1) << head << " " << sig;
            EXPECT_EQ(got.err, line("interrupted; nothing written")) << head << " " << sig;
            EXPECT_EQ(list_dir(dir), std::vector<std::string>{"in.wav"});
        }
    }
}

// A WAV cut just after the id of a LIST chunk: refused as cut short, the same
// way as a file and through a pipe, and at once.
TEST(RenderStream, AHeaderCutAfterAChunkIdIsRefusedAtOnce) {
    const std::string dir = scratch_dir("stream-cut-id");
    const std::string bytes = std::string("RIFF\xe8\x03\0\0WAVEfmt \x10\0\0\0\x01\0\x02\0\x80\xbb\0\0\0\xee\x02\0\x04\0\x10\0LIST", 40);
    ASSERT_EQ(bytes.size(), 40u);
    write_text(dir + "/cut.wav", bytes);
    const run_result file = run_tool_within({dir + "/cut.wav", dir + "/out.wav"}, 10);
    EXPECT_EQ(file.status, 1);
    EXPECT_EQ(file.err, line("cannot read '" + dir + "/cut.wav': the file is shorter than its header says; it may be truncated"));
    const run_result piped = run_tool_piped({"-", dir + "/out.wav"}, bytes, 10);
    EXPECT_FALSE(piped.timed_out);
    EXPECT_EQ(piped.status, 1);
    EXPECT_EQ(piped.err, line("cannot read standard input: the file is shorter than its header says; it may be truncated"));
    EXPECT_FALSE(exists(dir + "/out.wav"));
}

// Streams longer than the head the tool keeps: where the header's audio
// length is a streaming writer's placeholder (ffmpeg's 0xffffffff, sox's
// 0x7ffff000) or one the RIFF length contradicts, the audio is read to the
// stream's end; a real length the stream does not reach is still called
// truncated.
TEST(RenderStream, PlaceholderLengthsOfALongStreamAreReadToItsEnd) {
    const std::string dir = scratch_dir("stream-placeholder");
    const audio a = stereo(kLong, 7);
    write_audio(dir + "/in.wav", a);
    const std::string wav = read_bytes(dir + "/in.wav");
    ASSERT_EQ(wav.compare(36, 4, "data"), 0);
    audio be = a;
    be.format = SF_FORMAT_WAV | SF_FORMAT_PCM_24 | SF_ENDIAN_BIG;
    write_audio(dir + "/in.rifx", be);
    const std::string rifx = read_bytes(dir + "/in.rifx");
    const struct {
        std::string name, bytes;
    } rows[] = {
        {"ffmpeg", patched(patched(wav, 4, 0xffffffff, 4), 40, 0xffffffff, 4)},
        {"sox", patched(patched(wav, 4, 0x7ffff024, 4), 40, 0x7ffff000, 4)},
        {"riff unknown, data short", patched(patched(wav, 4, 0xffffffff, 4), 40, 6000, 4)},
        {"data 0", patched(patched(wav, 4, 0xffffffff, 4), 40, 0, 4)},
        {"rifx ffmpeg", patched(patched(rifx, 4, 0xffffffff, 4, true), 40, 0xffffffff, 4, true)},
    };
    for (const auto &r : rows) {
        const run_result got = run_tool_piped({"-", dir + "/out.wav", "--strategy", "bypass", "--level", "library", "--quiet"}, r.bytes);
        ASSERT_EQ(got.status, 0) << r.name << ": " << got.err;
        EXPECT_EQ(read_audio(dir + "/out.wav").words, a.words) << r.name;
    }
    const run_result cut = run_tool_piped({"-", dir + "/cut.wav"}, wav.substr(0, wav.size() - 6000));
    EXPECT_EQ(cut.status, 1);
    EXPECT_EQ(cut.err, line("cannot read standard input: the file is shorter than its header says; it may be truncated"));
    EXPECT_FALSE(exists(dir + "/cut.wav"));
}

// Every type, short (all of it in the head) and long, renders through a pipe
// as it does from the file: CAF and RF64 too, also as the renderer writes
// them; a W64 cut in half is refused both ways.
TEST(RenderStream, EveryTypeThroughAPipeRendersAsTheFile) {
    const std::string dir = scratch_dir("stream-types");
    const std::vector<std::pair<std::string, int>> types = {
        {"wav", SF_FORMAT_WAV}, {"w64", SF_FORMAT_W64}, {"rf64", SF_FORMAT_RF64}, {"aiff", SF_FORMAT_AIFF},
        {"caf", SF_FORMAT_CAF}, {"au", SF_FORMAT_AU},   {"flac", SF_FORMAT_FLAC}};
    for (int64_t frames : {int64_t{3000}, kLong}) {
        for (const auto &[ext, major] : types) {
            const std::string in = dir + "/in." + ext;
            write_audio(in, stereo(frames, 9, major | SF_FORMAT_PCM_24));
            ASSERT_EQ(run_tool({in, dir + "/ref.wav", "--quiet"}).status, 0) << ext;
            const std::vector<int32_t> ref = read_audio(dir + "/ref.wav").words;
            const run_result got = run_tool_piped({"-", dir + "/out.wav", "--quiet"}, read_bytes(in));
            ASSERT_EQ(got.status, 0) << ext << " " << frames << ": " << got.err;
            EXPECT_EQ(read_audio(dir + "/out.wav").words, ref) << ext << " " << frames;
        }
        // The renderer's own RF64 and CAF, read back through a pipe.
        for (const std::string ext : {"rf64", "caf"}) {
            ASSERT_EQ(run_tool({dir + "/in.wav", dir + "/own." + ext, "--quiet", "--strategy", "bypass", "--level", "library"}).status, 0);
            ASSERT_EQ(run_tool({dir + "/own." + ext, dir + "/ref.wav", "--quiet"}).status, 0);
            const run_result got = run_tool_piped({"-", dir + "/out.wav", "--quiet"}, read_bytes(dir + "/own." + ext));
            ASSERT_EQ(got.status, 0) << ext << ": " << got.err;
            EXPECT_EQ(read_audio(dir + "/out.wav").words, read_audio(dir + "/ref.wav").words) << ext;
        }
    }
    // Past the 16 MiB the header checks hold, an AU stream's audio length
    // alone bounds its audio: 17760000 bytes (0x010eff00), which read in the
    // wrong byte order would be 16715265.
    {
        constexpr int64_t kPastTheChecks = 2960000;
        const audio a = stereo(kPastTheChecks, 13, SF_FORMAT_AU | SF_FORMAT_PCM_24);
        write_audio(dir + "/long.au", a);
        const std::string au = read_bytes(dir + "/long.au");
        ASSERT_EQ(au.compare(8, 4, std::string("\x01\x0e\xff\x00", 4)), 0);
        const run_result got = run_tool_piped({"-", dir + "/out.wav", "--strategy", "bypass", "--level", "library", "--quiet"}, au);
        ASSERT_EQ(got.status, 0) << got.err;
        EXPECT_TRUE(read_audio(dir + "/out.wav").words == a.words);
    }
    write_audio(dir + "/in.w64", stereo(2400, 11, SF_FORMAT_W64 | SF_FORMAT_PCM_16));
    const std::string w64 = read_bytes(dir + "/in.w64");
    const run_result half = run_tool_piped({"-", dir + "/half.wav"}, w64.substr(0, w64.size() / 2));
    EXPECT_EQ(half.status, 1);
    EXPECT_EQ(half.err, line("cannot read standard input: the file is shorter than its header says; it may be truncated"));
}

// Streams as ffmpeg writes them when it cannot seek: CAF with a data length
// of -1, RF64 with its ds64 lengths left at 0. Read to the end, as the same
// audio in a WAV file renders.
TEST(RenderStream, FfmpegStreamsOfCafAndRf64) {
    const std::string dir = scratch_dir("stream-ffmpeg");
    write_audio(dir + "/in.wav", stereo(kLong, 13));
    ASSERT_EQ(run_tool({dir + "/in.wav", dir + "/ref.wav", "--quiet"}).status, 0);
    const std::vector<int32_t> ref = read_audio(dir + "/ref.wav").words;
    for (const std::string args : {"-c:a pcm_s24le -f caf", "-c:a pcm_s24be -f caf", "-c:a pcm_s24le -rf64 always -f wav"}) {
        const std::string cmd = "ffmpeg -nostdin -hide_banner -loglevel error -i '" + dir + "/in.wav' " + args + " - | '" +
                                ULO_RENDER_PATH + "' - '" + dir + "/out.wav' --quiet";
        ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
        EXPECT_EQ(read_audio(dir + "/out.wav").words, ref) << args;
        const std::string to_file = "ffmpeg -nostdin -hide_banner -loglevel error -i '" + dir + "/in.wav' " + args +
                                    " - > '" + dir + "/streamed' && '" + ULO_RENDER_PATH + "' '" + dir +
                                    "/streamed' '" + dir + "/out.wav' --quiet";
        ASSERT_EQ(std::system(to_file.c_str()), 0) << to_file;
        EXPECT_EQ(read_audio(dir + "/out.wav").words, ref) << args << " as a file";
    }
}
