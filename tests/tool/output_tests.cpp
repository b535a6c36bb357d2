// What the renderer writes: its level (--gain, --match-loudness, the
// loudness in the summary), fades on short clips, the output file's name,
// link and permissions, outputs too large for their type, the same bytes on
// every run, and the signals and limits that end a run with nothing left
// behind.
#include <gtest/gtest.h>
#include <ogg/ogg.h>
#include <soxr.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "ogg_pages.h"
#include "tool_harness.h"

using namespace tooltest;

namespace {

std::string line(const std::string &msg) { return "orbisphonic-render: " + msg + "\n"; }

audio noise(int channels, int64_t frames, double peak, uint32_t seed = 61) {
    audio a;
    a.channels = channels;
    a.words = noise_words(frames * channels, peak, seed);
    return a;
}

// The true peak in dBTP from the signal resampled to eight times its rate.
double true_peak_8x_db(const audio &a) {
    const size_t frames = static_cast<size_t>(a.frames()), ch = static_cast<size_t>(a.channels);
    std::vector<float> up((frames * 8 + 1024) * ch);
    size_t odone = 0;
    const soxr_io_spec_t io = soxr_io_spec(SOXR_INT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t q = soxr_quality_spec(SOXR_HQ, 0);
    if (soxr_oneshot(a.rate, a.rate * 8.0, static_cast<unsigned>(ch), a.words.data(), frames, nullptr, up.data(),
                     up.size() / ch, &odone, &io, &q, nullptr))
        return 0;
    double peak = 0;
    for (size_t i = 0; i < odone * ch; ++i) peak = std::max(peak, static_cast<double>(std::fabs(up[i])));
    return 20 * std::log10(peak);
}

}  // namespace

// --gain scales the effect's output in floating point after the effect:
// +20 dB is ten times every word; too much gain clips at full scale and the
// summary counts it. Without --gain or with 0 dB the output is the effect's,
// bit for bit.
TEST(RenderLevel, GainScalesTheOutputAfterTheEffect) {
    const std::string dir = scratch_dir("gain");
    const audio a = noise(2, 24000, 0.05);
    write_audio(dir + "/in.wav", a);
    ASSERT_EQ(run_tool({dir + "/in.wav", dir + "/plain.wav", "--quiet"}).status, 0);
    ASSERT_EQ(run_tool({dir + "/in.wav", dir + "/zero.wav", "--gain", "0", "--quiet"}).status, 0);
    EXPECT_EQ(read_audio(dir + "/zero.wav").words, read_audio(dir + "/plain.wav").words);
    ASSERT_EQ(run_tool({dir + "/in.wav", dir + "/ten.wav", "--strategy", "bypass", "--level", "library", "--gain", "20", "--quiet"}).status, 0);
    const audio ten = read_audio(dir + "/ten.wav");
    ASSERT_EQ(ten.words.size(), a.words.size());
    for (size_t i = 0; i < a.words.size(); ++i) ASSERT_EQ(ten.words[i], a.words[i] * 10) << i;

    const audio loud = noise(2, 24000, 0.5);
    write_audio(dir + "/loud.wav", loud);
    const run_result got = run_tool({dir + "/loud.wav", dir + "/clip.wav", "--strategy", "bypass", "--level", "library", "--gain", "+12"});
    ASSERT_EQ(got.status, 0) << got.err;
    const size_t at = got.err.find("\n  gain             +12.00 dB (--gain; ");
    ASSERT_NE(at, std::string::npos) << got.err;
    EXPECT_NE(got.err.find(" samples clipped at full scale)\n", at), std::string::npos) << got.err;
    const audio clip = read_audio(dir + "/clip.wav");
    EXPECT_EQ(*std::max_element(clip.words.begin(), clip.words.end()), 0x7fffff00);
    EXPECT_EQ(*std::min_element(clip.words.begin(), clip.words.end()), INT32_MIN);

    for (const char *bad : {"loud", "61", "-61", "1e", ""}) {
        const run_result r = run_tool({dir + "/in.wav", dir + "/x.wav", "--gain", bad});
        EXPECT_EQ(r.status, 2) << bad;
        EXPECT_EQ(r.err, line(std::string("--gain takes a level in dB from -60 to 60, not '") + bad + "' (see --help)"));
    }
    const run_result both = run_tool({dir + "/in.wav", dir + "/x.wav", "--gain", "3", "--match-loudness"});
    EXPECT_EQ(both.status, 2);
    EXPECT_EQ(both.err, line("--gain and --match-loudness each set the output level; give one of them (see --help)"));
}

// --match-loudness makes the output's integrated loudness the input's, unless
// that would take the true peak above -1 dBTP, where the gain stops there.
// The summary gives the loudness in and out, the change and the gain.
TEST(RenderLevel, MatchLoudnessEqualsTheInputOrStopsAtTheTruePeakCeiling) {
    const std::string dir = scratch_dir("match");
    struct row {
        std::string name;
        audio in;
        bool capped;
    };
    audio quiet = noise(2, 96000, 0.05);
    audio six = noise(6, 96000, 0.05, 62);
    audio side = noise(6, 96000, 0.05, 65);  // 5.1(side): its surround pair is the side pair
    side.format = SF_FORMAT_WAVEX | SF_FORMAT_PCM_24;
    audio eight = noise(8, 96000, 0.05, 66);  // 7.1: a side pair and a back pair
    side.channel_map = {SF_CHANNEL_MAP_LEFT,     SF_CHANNEL_MAP_RIGHT,     SF_CHANNEL_MAP_CENTER,
                        SF_CHANNEL_MAP_LFE,      SF_CHANNEL_MAP_SIDE_LEFT, SF_CHANNEL_MAP_SIDE_RIGHT};
    audio full = noise(2, 96000, 1.0, 63);
    // A tone near the top of the band, whose peaks fall between samples.
    audio high = noise(2, 96000, 0.02, 64);
    for (size_t i = 0; i < high.words.size(); ++i)
        high.words[i] += static_cast<int32_t>(std::lround(
                             0.9 * std::sin(2 * M_PI * 19500.0 * static_cast<double>(i / 2) / 48000.0 + 0.3) * 8388607)) *
                         256;
    const std::vector<row> rows = {
        {"quiet", quiet, false}, {"six", six, false}, {"side", side, false}, {"eight", eight, false}, {"full", full, true}, {"high", high, true}};
    for (const auto &r : rows) {
        write_audio(dir + "/" + r.name + ".wav", r.in);
        const run_result got = run_tool({dir + "/" + r.name + ".wav", dir + "/out.wav", "--match-loudness"});
        ASSERT_EQ(got.status, 0) << r.name << ": " << got.err;
        // The input is measured with its channels weighted by position.
        const loudness in = measure_loudness(r.in), out = measure_loudness(read_audio(dir + "/out.wav"));
        EXPECT_NEAR(out.integrated - in.integrated, 0.0, r.capped ? 20.0 : 0.05) << r.name;
        EXPECT_LE(out.true_peak_db, -1.0 + 0.05) << r.name;
        // Also with eight times oversampling, within the output's rounding.
        EXPECT_LE(true_peak_8x_db(read_audio(dir + "/out.wav")), -1.0 + 0.005) << r.name;
        if (r.capped) {
            EXPECT_LT(out.integrated, in.integrated - 0.5) << r.name;
            EXPECT_NE(got.err.find(" (matching the loudness, held to a true peak of -1 dBTP)\n"), std::string::npos)
                << got.err;
        } else {
            EXPECT_NE(got.err.find(" out (+0.0 LU)\n  gain             +"), std::string::npos) << got.err;
            EXPECT_NE(got.err.find(" dB (matching the loudness)\n"), std::string::npos) << got.err;
        }
    }
    // Without the option the summary still shows the change the effect
    // makes, the input's loudness weighted by position: at the library's
    // level, and at the matched level (the default) with the matched gain
    // and what the limiter did.
    for (const auto &[name, a] : {std::pair<std::string, const audio &>{"quiet", quiet}, {"six", six}, {"side", side}, {"eight", eight}}) {
        const run_result plain = run_tool({dir + "/" + name + ".wav", dir + "/plain.wav", "--level", "library"});
        char want[64];
        std::snprintf(want, sizeof want, "\n  loudness         %.1f LUFS in, ", measure_loudness(a).integrated);
        EXPECT_NE(plain.err.find(want), std::string::npos) << plain.err;
        EXPECT_NE(plain.err.find(" LU)\n  at 24-bit limit"), std::string::npos) << plain.err;
        if (name == "side") {
            EXPECT_NE(plain.err.find("(5.1(side) to stereo"), std::string::npos) << plain.err;
        }
        const run_result matched = run_tool({dir + "/" + name + ".wav", dir + "/matched.wav"});
        EXPECT_NE(matched.err.find(want), std::string::npos) << matched.err;
        EXPECT_NE(matched.err.find(" LU)\n  level            matched to the down-mix (+"), std::string::npos) << matched.err;
        EXPECT_NE(matched.err.find(" samples)\n  at 24-bit limit"), std::string::npos) << matched.err;
    }
    EXPECT_EQ(run_tool({dir + "/quiet.wav", dir + "/x.wav", "--match-loudness", "--level", "matched"}).status, 2);
}

// A clip shorter than its fades gets what fits and a one-line notice: the
// fade-out starts where the fade-in ends.
TEST(RenderOutput, ShortClipsGetTheFadesThatFit) {
    const std::string dir = scratch_dir("short-fades");
    auto scaled = [](int32_t w, int64_t g) { return static_cast<int32_t>((static_cast<int64_t>(w) * g) >> 12); };
    for (int64_t frames : {1000, 6000}) {
        const audio a = noise(2, frames, 0.5);
        write_audio(dir + "/in.wav", a);
        const run_result got = run_tool({dir + "/in.wav", dir + "/out.wav", "--strategy", "bypass", "--level", "library", "--fade-in",
                                         "--fade-out", "--format", "pcm32"});
        ASSERT_EQ(got.status, 0) << got.err;
        const std::string n = std::to_string(frames);
        const std::string note =
            frames == 1000 ? "the clip is 1000 frames, shorter than the 4096-frame fade-in: it does not reach full level "
                             "and is not faded out"
                           : "the clip is 6000 frames, shorter than the 8192 frames both fades need: the fade-out "
                             "starts where the fade-in ends, at frame 4096, and does not reach silence";
        EXPECT_EQ(got.err.rfind(line(note), 0), 0u) << got.err;
        const audio o = read_audio(dir + "/out.wav");
        ASSERT_EQ(o.frames(), frames);
        for (int64_t i = 0; i < frames; ++i) {
            const int64_t g = i < 4096 ? i : 4095 - (i - 4096);
            for (int c = 0; c < 2; ++c)
                ASSERT_EQ(o.words[static_cast<size_t>(i * 2 + c)], scaled(a.words[static_cast<size_t>(i * 2 + c)], g))
                    << frames << " frame " << i;
        }
    }
    // A fade-out alone on a short clip starts at the first frame.
    write_audio(dir + "/in.wav", noise(2, 1000, 0.5));
    const run_result got = run_tool({dir + "/in.wav", dir + "/out.wav", "--strategy", "bypass", "--level", "library", "--fade-out"});
    EXPECT_EQ(got.err.rfind(line("the clip is 1000 frames, shorter than the 4096-frame fade-out: it fades from the first "
                                 "frame and does not reach silence"),
                            0),
              0u)
        << got.err;
}

// OUT as the user has it: a symbolic link stays a link and its target gets
// the result; an existing file keeps its permissions; a name of up to 255
// bytes works although the temporary name beside it is longer.
TEST(RenderOutput, LinksModesAndLongNames) {
    const std::string dir = scratch_dir("out-names");
    write_audio(dir + "/in.wav", noise(2, 2000, 0.5));
    ASSERT_EQ(run_tool({dir + "/in.wav", dir + "/ref.wav", "--quiet"}).status, 0);
    const audio ref = read_audio(dir + "/ref.wav");

    // A link with a relative target and one with an absolute target, into
    // a folder of its own (an absolute target read as relative names a
    // file that does not exist).
    ASSERT_EQ(mkdir((dir + "/sub").c_str(), 0755), 0);
    struct stat st{};
    for (const auto &[link, to, target] :
         {std::tuple<std::string, std::string, std::string>{"link.wav", "target.wav", dir + "/target.wav"},
          {"abs-link.wav", dir + "/sub/abs-target.wav", dir + "/sub/abs-target.wav"}}) {
        SCOPED_TRACE(link);
        write_text(target, "old");
        ASSERT_EQ(symlink(to.c_str(), (dir + "/" + link).c_str()), 0);
        const run_result got = run_tool({dir + "/in.wav", dir + "/" + link, "--quiet"});
        ASSERT_EQ(got.status, 0) << got.err;
        ASSERT_EQ(lstat((dir + "/" + link).c_str(), &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode));
        EXPECT_EQ(read_audio(target).words, ref.words);
    }
    EXPECT_EQ(list_dir(dir + "/sub"), (std::vector<std::string>{"abs-target.wav"}));

    write_text(dir + "/private.wav", "old");
    ASSERT_EQ(chmod((dir + "/private.wav").c_str(), 0600), 0);
    ASSERT_EQ(run_tool({dir + "/in.wav", dir + "/private.wav", "--quiet"}).status, 0);
    ASSERT_EQ(stat((dir + "/private.wav").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(read_audio(dir + "/private.wav").words, ref.words);

    for (size_t len : {248, 251, 255}) {
        const std::string name = std::string(len - 4, 'n') + ".wav";
        const run_result got = run_tool({dir + "/in.wav", dir + "/" + name, "--quiet"});
        ASSERT_EQ(got.status, 0) << len << ": " << got.err;
        EXPECT_EQ(read_audio(dir + "/" + name).words, ref.words);
        std::remove((dir + "/" + name).c_str());
    }
    EXPECT_EQ(list_dir(dir), (std::vector<std::string>{"abs-link.wav", "in.wav", "link.wav", "private.wav", "ref.wav",
                                                       "sub", "target.wav"}));
}

// A result the output type cannot hold is refused before anything is
// written: here a mono 64-bit float input whose header announces 3 GiB of
// audio (a sparse file), which is 6 GiB of stereo output.
TEST(RenderOutput, ResultsLargerThanTheTypeHoldsAreRefusedFirst) {
    const std::string dir = scratch_dir("big");
    audio m;
    m.channels = 1;
    m.format = SF_FORMAT_WAV | SF_FORMAT_DOUBLE;
    m.words = noise_words(100, 0.5, 3);
    write_audio(dir + "/small.wav", m);
    std::string b = read_bytes(dir + "/small.wav");
    const size_t data = b.find("data");
    ASSERT_NE(data, std::string::npos);
    const uint64_t bytes = 0xc0000000ull;  // 402653184 frames
    auto put32 = [&](size_t at, uint64_t v) {
        for (int i = 0; i < 4; ++i) b[at + static_cast<size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xff);
    };
    put32(data + 4, bytes);
    put32(4, data + 8 + bytes - 8);
    b.resize(data + 8);
    write_text(dir + "/big.wav", b);
    ASSERT_EQ(truncate((dir + "/big.wav").c_str(), static_cast<off_t>(data + 8 + bytes)), 0);
    for (const std::string type : {"aiff", "au"}) {
        const std::string name = type == "aiff" ? "AIFF" : "AU";
        const run_result got = run_tool({dir + "/big.wav", dir + "/out." + type});
        EXPECT_EQ(got.status, 2) << got.err;
        EXPECT_EQ(got.err, line(name + " files hold at most 4 GiB of audio and this result needs 6.0 GiB; write .w64, "
                                       ".rf64 or .caf instead (see --help)"));
    }
    EXPECT_EQ(list_dir(dir), (std::vector<std::string>{"big.wav", "small.wav"}));
}

// The signals that end a run (besides SIGINT, SIGTERM and SIGHUP) leave no
// temporary file; under a file size limit the write fails with a message
// instead of the process dying on SIGXFSZ.
TEST(RenderOutput, SignalsAndFileSizeLimitLeaveNothing) {
    const std::string dir = scratch_dir("signals");
    write_audio(dir + "/in.wav", noise(8, 48000 * 20, 0.25));
    for (int sig : {SIGXCPU, SIGPIPE, SIGALRM, SIGUSR1, SIGUSR2}) {
        const run_result got = run_tool_interrupted({dir + "/in.wav", dir + "/out.wav", "--block", "1"}, dir, sig);
        EXPECT_EQ(got.signal, 0) << sig;
        EXPECT_EQ(got.status, 1) << sig << ": " << got.err;
        EXPECT_EQ(got.err, line("interrupted; nothing written")) << sig;
        EXPECT_EQ(list_dir(dir), (std::vector<std::string>{"in.wav"})) << sig;
    }
    write_audio(dir + "/small.wav", noise(2, 48000, 0.25));
    const run_result got = run_tool_limited({dir + "/small.wav", dir + "/out.wav"}, 100000);
    EXPECT_EQ(got.signal, 0);
    EXPECT_EQ(got.status, 1) << got.err;
    EXPECT_EQ(got.err.rfind(line("cannot write '" + dir + "/out.wav': ").substr(0, 40), 0), 0u) << got.err;
    EXPECT_EQ(std::count(got.err.begin(), got.err.end(), '\n'), 1) << got.err;
    EXPECT_EQ(list_dir(dir), (std::vector<std::string>{"in.wav", "small.wav"}));

    // The failed write stops the render, at the effect's rate and through
    // the resamplers alike: here the input is a stream with streaming
    // lengths that then stops sending without ending, so a render that went
    // on after the failure would wait for more input until a signal ended it
    // (4 s of audio: more than the 1 MiB of a stream's head that is read
    // before anything else).
    for (const int rate : {48000, 96000}) {
        SCOPED_TRACE(rate);
        audio a = noise(2, 4 * rate, 0.25);
        a.rate = rate;
        write_audio(dir + "/stream.wav", a);
        std::string wav = read_bytes(dir + "/stream.wav");
        std::remove((dir + "/stream.wav").c_str());
        ASSERT_EQ(wav.compare(36, 4, "data"), 0);
        for (const size_t at : {size_t{4}, size_t{40}}) wav.replace(at, 4, "\xff\xff\xff\xff");
        double took = 0;
        bool signalled = true;
        const run_result limited =
            run_tool_stalled({"-", dir + "/out.wav", "--quiet"}, wav, SIGTERM, 5000, took, 100000, &signalled);
        EXPECT_FALSE(signalled) << limited.err;
        EXPECT_EQ(limited.status, 1) << limited.err;
        EXPECT_EQ(limited.err.rfind(line("cannot write '" + dir + "/out.wav': ").substr(0, 40), 0), 0u) << limited.err;
        EXPECT_EQ(std::count(limited.err.begin(), limited.err.end(), '\n'), 1) << limited.err;
        EXPECT_EQ(list_dir(dir), (std::vector<std::string>{"in.wav", "small.wav"}));
    }
}

// An OUT that exists and is not a regular file (a named pipe, a device) is
// written into as standard output is, with streaming lengths, and stays
// what it is; a type that cannot stream is refused before anything is
// written.
TEST(RenderOutput, NamedPipesAndDevicesAreWrittenIntoNotReplaced) {
    const std::string dir = scratch_dir("out-devices");
    write_audio(dir + "/in.wav", noise(2, 12000, 0.3));
    ASSERT_EQ(run_tool({dir + "/in.wav", dir + "/ref.wav", "--quiet"}).status, 0);
    const std::vector<int32_t> ref = read_audio(dir + "/ref.wav").words;
    const std::string fifo = dir + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    for (const std::vector<std::string> &extra : {std::vector<std::string>{}, {"--type", "flac"}}) {
        std::string got_bytes;
        std::thread reader([&] { got_bytes = read_bytes(fifo); });
        std::vector<std::string> args = {dir + "/in.wav", fifo, "--quiet"};
        args.insert(args.end(), extra.begin(), extra.end());
        const run_result got = run_tool_within(args, 60);
        reader.join();
        ASSERT_EQ(got.status, 0) << got.err;
        struct stat st{};
        ASSERT_EQ(stat(fifo.c_str(), &st), 0);
        EXPECT_TRUE(S_ISFIFO(st.st_mode));
        const std::string copy = dir + (extra.empty() ? "/copy.wav" : "/copy.flac");
        write_text(copy, got_bytes);
        EXPECT_EQ(read_audio(copy).words, ref);
    }
    const run_result null = run_tool({dir + "/in.wav", "/dev/null", "--quiet"});
    EXPECT_EQ(null.status, 0) << null.err;
    struct stat st{};
    ASSERT_EQ(stat("/dev/null", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    const run_result aiff = run_tool({dir + "/in.wav", "/dev/null", "--type", "aiff"});
    EXPECT_EQ(aiff.status, 2);
    EXPECT_EQ(aiff.err, line("cannot stream AIFF to '/dev/null'; use --type wav, au or flac (see --help)"));
    EXPECT_EQ(list_dir(dir), (std::vector<std::string>{"copy.flac", "copy.wav", "fifo", "in.wav", "ref.wav"}));
    // A full device: the system's reason for every streamed type (FLAC's
    // said "decoder" before). A named pipe whose reader goes away before it
    // has read anything (more is written than a pipe holds): exit 1 whether
    // the header or the audio met the closed pipe (the header's write says
    // so, a later one ends on SIGPIPE as on the other signals).
    write_audio(dir + "/long.wav", noise(2, 48000, 0.3));
    for (const std::string type : {"wav", "flac", "au"}) {
        const run_result full = run_tool({dir + "/in.wav", "/dev/full", "--type", type, "--quiet"});
        EXPECT_EQ(full.status, 1) << type;
        EXPECT_EQ(full.err, line("cannot write '/dev/full': No space left on device")) << type;
        std::thread reader([&] { close(open(fifo.c_str(), O_RDONLY | O_CLOEXEC)); });
        const run_result gone = run_tool_within({dir + "/long.wav", fifo, "--type", type, "--quiet"}, 60);
        // (A reader still waiting for a writer is let go.)
        const int release = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (release >= 0) close(release);
        reader.join();
        EXPECT_EQ(gone.status, 1) << type;
        EXPECT_TRUE(gone.err == line("interrupted; the output stream is incomplete") ||
                    gone.err == line("cannot write '" + fifo + "': Broken pipe"))
            << type << ": " << gone.err;
    }
    std::remove((dir + "/long.wav").c_str());
}

// FLAC written to a pipe is a stream as streaming encoders write it: its
// total left unknown, nothing rewritten at the end; flac itself tests it.
TEST(RenderOutput, FlacToAPipeIsAValidStream) {
    const std::string dir = scratch_dir("out-flac-pipe");
    write_audio(dir + "/in.wav", noise(2, 30000, 0.3));
    ASSERT_EQ(run_tool({dir + "/in.wav", dir + "/ref.wav", "--quiet"}).status, 0);
    const run_result got = run_tool_piped({"-", "-", "--type", "flac", "--quiet"}, read_bytes(dir + "/in.wav"));
    ASSERT_EQ(got.status, 0) << got.err;
    write_text(dir + "/out.flac", got.out);
    EXPECT_EQ(std::system(("flac -t -s '" + dir + "/out.flac' 2>/dev/null").c_str()), 0);
    EXPECT_EQ(read_audio(dir + "/out.flac").words, read_audio(dir + "/ref.wav").words);
}

// 16-bit output: every sample the nearest 16-bit step of the effect's
// 24-bit word (ties to even), saturated at full scale, not cut down to the
// step below. --dither adds triangular dither first: within 1.5 steps of
// the word, unbiased, the same on every run; 24-bit output has none.
TEST(RenderOutput, SixteenBitOutputIsRoundedAndDitherIsOptional) {
    const std::string dir = scratch_dir("out-rounding");
    audio a = noise(2, 24000, 0.5, 71);
    // Full scale both ways, the largest word below it, ties either side of 0.
    const std::vector<int32_t> edges = {INT32_MAX - 255, INT32_MIN, 0x7fff8000, 0x00018000, 0x00028000,
                                        -0x00018000, 0x7fff7f00, -0x7fff8100};
    std::copy(edges.begin(), edges.end(), a.words.begin() + 1000);
    write_audio(dir + "/in.wav", a);
    const std::vector<std::string> base = {dir + "/in.wav", dir + "/out.wav", "--strategy", "bypass", "--level", "library", "--quiet",
                                           "--format"};
    auto render = [&](const std::string &format, bool dither) {
        std::vector<std::string> args = base;
        args.push_back(format);
        if (dither) args.push_back("--dither");
        const run_result got = run_tool(args);
        EXPECT_EQ(got.status, 0) << got.err;
        return read_audio(dir + "/out.wav").words;
    };
    ASSERT_EQ(render("pcm24", false), a.words);  // the effect passes the words as they are
    const std::vector<int32_t> plain = render("pcm16", false);
    ASSERT_EQ(plain.size(), a.words.size());
    for (size_t i = 0; i < plain.size(); ++i) {
        const double nearest = std::clamp(std::nearbyint(a.words[i] / 65536.0), -32768.0, 32767.0);
        ASSERT_EQ(plain[i], static_cast<int32_t>(nearest) * 65536) << i << ": word " << a.words[i];
    }
    const std::vector<int32_t> dithered = render("pcm16", true);
    EXPECT_EQ(render("pcm16", true), dithered);
    EXPECT_EQ(render("pcm24", true), a.words);
    double sum = 0;
    size_t changed = 0;
    for (size_t i = 0; i < dithered.size(); ++i) {
        const double err = (dithered[i] - static_cast<double>(a.words[i])) / 65536.0;
        if (a.words[i] < 0x7fff0000 && a.words[i] > INT32_MIN + 0x10000) {
            ASSERT_LT(std::fabs(err), 1.5) << i;
        }
        sum += err;
        changed += dithered[i] != plain[i] ? 1 : 0;
    }
    EXPECT_LT(std::fabs(sum / dithered.size()), 0.02);
    EXPECT_GT(changed, dithered.size() / 5);
}

// .ogg, .opus and .mp3 are written with libsndfile's Vorbis, Opus and MPEG
// layer III encoders at --quality 0 to 10; they decode to the render's
// audio within the codec's error, a higher quality takes more bytes, and
// the summary says that the result is lossy. Opus takes only its own rates.
TEST(RenderOutput, LossyOutputsWithQuality) {
    const std::string dir = scratch_dir("out-lossy");
    audio tone;
    for (int i = 0; i < 48000; ++i) {
        const auto w = static_cast<int32_t>(std::lround(0.1 * std::sin(2 * M_PI * 997 * i / 48000.0) * 8388607)) * 256;
        tone.words.push_back(w);
        tone.words.push_back(w / 2);
    }
    write_audio(dir + "/in.wav", tone);
    ASSERT_EQ(run_tool({dir + "/in.wav", dir + "/ref.wav", "--quiet"}).status, 0);
    const audio ref = read_audio(dir + "/ref.wav");
    auto rms_of = [](const std::vector<int32_t> &w) {
        double s = 0;
        for (int32_t x : w) s += static_cast<double>(x) * x;
        return std::sqrt(s / static_cast<double>(w.size()));
    };
    for (const std::string ext : {"ogg", "opus", "mp3"}) {
        const run_result got = run_tool({dir + "/in.wav", dir + "/out." + ext});
        ASSERT_EQ(got.status, 0) << ext << ": " << got.err;
        EXPECT_NE(got.err.find("lossy (quality 5 of 10)"), std::string::npos) << got.err;
        const audio o = read_audio(dir + "/out." + ext);
        EXPECT_EQ(o.channels, 2);
        EXPECT_NEAR(static_cast<double>(o.frames()), static_cast<double>(ref.frames()), 3000) << ext;
        EXPECT_NEAR(20 * std::log10(rms_of(o.words) / rms_of(ref.words)), 0.0, 1.0) << ext;
        ASSERT_EQ(run_tool({dir + "/in.wav", dir + "/low." + ext, "--quality", "0", "--quiet"}).status, 0);
        ASSERT_EQ(run_tool({dir + "/in.wav", dir + "/high." + ext, "--quality", "10", "--quiet"}).status, 0);
        EXPECT_LT(read_bytes(dir + "/low." + ext).size(), read_bytes(dir + "/high." + ext).size()) << ext;
    }
    audio a44 = noise(2, 4410, 0.2);
    a44.rate = 44100;
    write_audio(dir + "/in44.wav", a44);
    const run_result opus44 = run_tool({dir + "/in44.wav", dir + "/no.opus"});
    EXPECT_EQ(opus44.status, 2);
    EXPECT_EQ(opus44.err, line("Ogg Opus files hold 8000, 12000, 16000, 24000 or 48000 Hz audio and '" + dir +
                               "/in44.wav' is 44100 Hz; write another type (see --help)"));
    const run_result wavq = run_tool({dir + "/in.wav", dir + "/no.wav", "--quality", "3"});
    EXPECT_EQ(wavq.status, 2);
    EXPECT_EQ(wavq.err, line("--quality is for the lossy outputs (.ogg, .opus, .mp3); WAV is lossless (see --help)"));
    EXPECT_FALSE(exists(dir + "/no.opus"));
    EXPECT_FALSE(exists(dir + "/no.wav"));
}

// Every output type under a file size limit that stops the writes halfway
// or at the last byte (an encoder's last block, a header's lengths written
// at the close): exit 1 with the system's reason, the old OUT untouched and
// no temporary file left. libsndfile's MPEG encoder reports every write as
// done and its Ogg and FLAC encoders a successful close.
TEST(RenderOutput, EveryTypeUnderASizeLimitFailsAndKeepsTheOldFile) {
    const std::string dir = scratch_dir("out-limit");
    write_audio(dir + "/in.wav", noise(2, 48000 * 3, 0.25));
    for (const std::string ext : {"wav", "w64", "rf64", "aiff", "caf", "au", "flac", "ogg", "opus", "mp3"}) {
        const std::string full = dir + "/full." + ext, out = dir + "/out." + ext;
        const run_result whole = run_tool({dir + "/in.wav", full, "--quiet"});
        ASSERT_EQ(whole.status, 0) << ext << ": " << whole.err;
        const long size = static_cast<long>(read_bytes(full).size());
        std::remove(full.c_str());
        for (const long limit : {size / 2, size - 1}) {
            write_text(out, "old content");
            const run_result got = run_tool_limited({dir + "/in.wav", out, "--quiet"}, limit);
            EXPECT_EQ(got.signal, 0) << ext << " " << limit;
            EXPECT_EQ(got.status, 1) << ext << " " << limit << ": " << got.err;
            EXPECT_EQ(got.err, line("cannot write '" + out + "': File too large")) << ext << " " << limit;
            EXPECT_EQ(read_bytes(out), "old content") << ext << " " << limit;
            EXPECT_EQ(list_dir(dir), (std::vector<std::string>{"in.wav", "out." + ext})) << ext << " " << limit;
        }
        // At its own size it is written.
        const run_result fits = run_tool_limited({dir + "/in.wav", out, "--quiet"}, size);
        EXPECT_EQ(fits.status, 0) << ext << ": " << fits.err;
        EXPECT_EQ(static_cast<long>(read_bytes(out).size()), size) << ext;
        std::remove(out.c_str());
    }
}

// --dither rounds only 16-bit output; any other output says that it does
// nothing there, and is written as without it.
TEST(RenderOutput, DitherSaysWhereItDoesNothing) {
    const std::string dir = scratch_dir("out-dither-notice");
    write_audio(dir + "/in.wav", noise(2, 12000, 0.3));
    ASSERT_EQ(run_tool({dir + "/in.wav", dir + "/plain.wav", "--quiet"}).status, 0);
    const struct {
        std::vector<std::string> args;
        std::string what;  // "" for no notice
    } rows[] = {
        {{"out.wav"}, "24-bit"},
        {{"out.wav", "--format", "pcm32"}, "32-bit"},
        {{"out.wav", "--format", "float"}, "floating point"},
        {{"out.ogg"}, "Ogg Vorbis, lossy"},
        {{"out.wav", "--format", "pcm16"}, ""},
    };
    for (const auto &r : rows) {
        std::vector<std::string> args = {dir + "/in.wav", dir + "/" + r.args[0], "--dither"};
        args.insert(args.end(), r.args.begin() + 1, r.args.end());
        const run_result got = run_tool(args);
        ASSERT_EQ(got.status, 0) << r.what << ": " << got.err;
        const std::string notice = line("--dither does nothing here: it applies to 16-bit output and '" + dir + "/" +
                                        r.args[0] + "' is " + r.what);
        if (r.what.empty())
            EXPECT_EQ(got.err.find("--dither does nothing"), std::string::npos) << got.err;
        else
            EXPECT_EQ(got.err.rfind(notice, 0), 0u) << got.err;
    }
    // 24-bit with --dither is the plain render; --quiet drops the notice.
    const run_result quiet = run_tool({dir + "/in.wav", dir + "/out.wav", "--dither", "--quiet"});
    EXPECT_EQ(quiet.err, "");
    EXPECT_EQ(read_bytes(dir + "/out.wav"), read_bytes(dir + "/plain.wav"));
}

// The same render twice, more than a second apart, gives the same bytes in
// every type and sample format, to a file, to standard output (a regular
// file or a pipe) and from a stream of unknown length (a WAV becomes RF64
// until its end shows it fits): libsndfile's PEAK chunk in float files is
// stamped with the time, and its Ogg streams get a serial seeded by the
// clock, so neither may reach the output. One wait serves the whole table.
TEST(RenderOutput, EveryTypeGivesTheSameBytesOnEveryRun) {
    const std::string dir = scratch_dir("out-same-bytes");
    write_audio(dir + "/in.wav", noise(2, 24000, 0.3));
    // 250000 frames (more than the renderer keeps of a stream's head) with
    // streaming placeholders for the RIFF and data lengths.
    write_audio(dir + "/long.wav", noise(2, 250000, 0.3, 67));
    std::string unknown = read_bytes(dir + "/long.wav");
    ASSERT_EQ(unknown.compare(36, 4, "data"), 0);
    std::memset(&unknown[4], 0xff, 4);
    std::memset(&unknown[40], 0xff, 4);
    const std::string in = read_bytes(dir + "/in.wav");
    enum class how { file, to_stdout, piped, unknown_length };
    struct row {
        std::string ext;
        std::string format;  // --format, "" for the input's
        how way;
    };
    std::vector<row> rows;
    for (const std::string ext : {"wav", "aiff", "caf", "w64", "rf64", "au"}) {
        rows.push_back({ext, "", how::file});
        rows.push_back({ext, "float", how::file});
    }
    for (const std::string ext : {"flac", "ogg", "opus", "mp3"}) rows.push_back({ext, "", how::file});
    rows.push_back({"ogg", "", how::to_stdout});
    rows.push_back({"opus", "", how::to_stdout});
    rows.push_back({"wav", "float", how::to_stdout});
    rows.push_back({"wav", "float", how::piped});
    rows.push_back({"wav", "float", how::unknown_length});
    auto render = [&](const row &r, const std::string &name) {
        const bool to_file = r.way == how::file || r.way == how::unknown_length;
        const std::string out = dir + "/" + name + "." + r.ext;
        std::vector<std::string> args = {r.way == how::file || r.way == how::to_stdout ? dir + "/in.wav" : "-",
                                         to_file ? out : "-", "--quiet"};
        if (!to_file) args.insert(args.end(), {"--type", r.ext});
        if (!r.format.empty()) args.insert(args.end(), {"--format", r.format});
        const run_result got = r.way == how::piped           ? run_tool_piped(args, in)
                               : r.way == how::unknown_length ? run_tool_piped(args, unknown)
                                                              : run_tool(args);
        EXPECT_EQ(got.status, 0) << name << " " << r.ext << " " << r.format << ": " << got.err;
        return to_file ? read_bytes(out) : got.out;
    };
    std::vector<std::string> first;
    for (const row &r : rows) first.push_back(render(r, "a" + std::to_string(first.size())));
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    for (size_t i = 0; i < rows.size(); ++i) {
        const std::string again = render(rows[i], "b" + std::to_string(i));
        EXPECT_GT(again.size(), 1000u) << i;
        EXPECT_TRUE(again == first[i]) << "row " << i << ": " << rows[i].ext << " " << rows[i].format << " ("
                                       << again.size() << " and " << first[i].size() << " bytes)";
    }
}

// Every page of an Ogg output, to a file or to standard output, carries the
// renderer's one serial and passes libogg's own checks: its capture pattern
// and checksum (a page that fails them comes back from ogg_sync_pageout as
// a hole), its place in the one logical stream from the first page to the
// last, and the packets it completes.
TEST(RenderOutput, OggPagesCarryTheFixedSerialAndPassLibogg) {
    const std::string dir = scratch_dir("out-ogg-pages");
    write_audio(dir + "/in.wav", noise(2, 48000 * 2, 0.3));
    const struct {
        std::string ext;
        bool to_stdout;
    } rows[] = {{"ogg", false}, {"opus", false}, {"ogg", true}, {"opus", true}};
    for (const auto &r : rows) {
        const std::string what = r.ext + (r.to_stdout ? " to standard output" : "");
        const run_result got = r.to_stdout ? run_tool({dir + "/in.wav", "-", "--type", r.ext, "--quiet"})
                                           : run_tool({dir + "/in.wav", dir + "/out." + r.ext, "--quiet"});
        ASSERT_EQ(got.status, 0) << what << ": " << got.err;
        const std::string bytes = r.to_stdout ? got.out : read_bytes(dir + "/out." + r.ext);
        ogg_sync_state sync;
        ogg_stream_state stream;
        ogg_sync_init(&sync);
        ogg_stream_init(&stream, static_cast<int>(render::kOggSerial));
        char *buf = ogg_sync_buffer(&sync, static_cast<long>(bytes.size()));
        std::memcpy(buf, bytes.data(), bytes.size());
        ogg_sync_wrote(&sync, static_cast<long>(bytes.size()));
        size_t seen = 0;
        long pages = 0, packets = 0;
        bool ended = false;
        ogg_page page;
        for (int got_page; (got_page = ogg_sync_pageout(&sync, &page)) != 0;) {
            ASSERT_EQ(got_page, 1) << what << ": a hole after " << seen << " bytes";
            EXPECT_FALSE(ended) << what << ": a page after the last";
            EXPECT_EQ(static_cast<uint32_t>(ogg_page_serialno(&page)), render::kOggSerial) << what << " page " << pages;
            EXPECT_EQ(ogg_page_pageno(&page), pages) << what;
            EXPECT_EQ(ogg_page_bos(&page) != 0, pages == 0) << what << " page " << pages;
            EXPECT_EQ(ogg_stream_pagein(&stream, &page), 0) << what << " page " << pages;
            ogg_packet packet;
            for (int p; (p = ogg_stream_packetout(&stream, &packet)) != 0; ++packets)
                ASSERT_EQ(p, 1) << what << ": a packet lost at page " << pages;
            ended = ogg_page_eos(&page) != 0;
            seen += static_cast<size_t>(page.header_len + page.body_len);
            ++pages;
        }
        EXPECT_EQ(seen, bytes.size()) << what;
        EXPECT_TRUE(ended) << what;
        EXPECT_GT(pages, 3) << what;
        EXPECT_GT(packets, 50) << what;
        ogg_stream_clear(&stream);
        ogg_sync_clear(&sync);
    }
}
