// Lengths at their edges, through the command line: a piped stream that
// ends one frame (or part of one) before the length its header gives, and
// the length of the 48000 Hz stream that resampled input becomes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tool_harness.h"

using namespace tooltest;

namespace {

std::string line(const std::string &msg) { return "orbisphonic-render: " + msg + "\n"; }

}  // namespace

// A WAV stream with a real length is refused as truncated when it ends
// short of it by as little as one frame, or part of one; it is never padded
// out to the stated length.
TEST(RenderLengths, PipedWavShortOfItsHeaderIsRefused) {
    const std::string dir = scratch_dir("piped-short");
    audio a;
    a.words = noise_words(3000 * 2, 0.5, 61);  // 24-bit stereo: 6 bytes a frame
    write_audio(dir + "/in.wav", a);
    const std::string wav = read_bytes(dir + "/in.wav");
    ASSERT_EQ(wav.size(), 44u + 3000 * 6);
    run_result got = run_tool_piped({"-", dir + "/whole.wav", "--strategy", "bypass", "--level", "library", "--quiet"}, wav);
    ASSERT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(read_audio(dir + "/whole.wav").words, a.words);
    for (const size_t cut : {6u, 1u, 5u}) {
        SCOPED_TRACE(testing::Message() << cut << " bytes short");
        got = run_tool_piped({"-", dir + "/cut.wav", "--strategy", "bypass", "--level", "library", "--quiet"},
                             wav.substr(0, wav.size() - cut));
        EXPECT_EQ(got.status, 1);
        EXPECT_EQ(got.err, line("cannot read standard input: the file is shorter than its header says; it may be truncated"));
        EXPECT_FALSE(exists(dir + "/cut.wav"));
    }
}

// 96000 Hz input of an odd number of frames N goes through the effect as
// N / 2 frames rounded to the nearest, (N + 1) / 2: the last input frame
// takes part and the output's last frame carries the signal. Cut to
// (N - 1) / 2 frames, the resampled stream would end before the input does
// and the output's last frame would be made up.
TEST(RenderLengths, ResampledLengthIsRounded) {
    const std::string dir = scratch_dir("resampled-length");
    for (const int64_t frames : {9001, 9003}) {
        SCOPED_TRACE(testing::Message() << frames << " frames");
        audio a;
        a.rate = 96000;
        a.words.assign(static_cast<size_t>(frames * 2), 0x20000000);  // a steady quarter of full scale
        write_audio(dir + "/in.wav", a);
        const run_result got = run_tool({dir + "/in.wav", dir + "/out.wav", "--strategy", "bypass", "--level", "library", "--quiet"});
        ASSERT_EQ(got.status, 0) << got.err;
        const audio o = read_audio(dir + "/out.wav");
        ASSERT_EQ(o.rate, 96000);
        ASSERT_EQ(o.frames(), frames);
        // Well inside, the level comes back; at the very end the resampler
        // rings, but the last frame is still close to the signal.
        EXPECT_NEAR(o.words[static_cast<size_t>(frames)], 0x20000000, 0x20000000 / 100);
        for (int c = 0; c < 2; ++c) {
            const int32_t last = o.words[static_cast<size_t>(2 * (frames - 1) + c)];
            EXPECT_GT(std::llabs(last), 0x20000000 / 4) << "channel " << c << ": " << last;
        }
    }
}
