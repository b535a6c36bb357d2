// The block chain (process_block): slot order by proc_ch, bypass_out, the debug dumps,
// blocks above MAX_FRAMES and calls that must be refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "dsp/bypass.h"
#include "core/platform.h"
#include "block_fixture.h"

namespace ulo {
namespace {

using test::Block;
using test::captured;
using test::default_info;
using test::init_ok;

// Stages that note each call, so the order can be checked.
std::string g_trace;

// Logs the frame count rather than the sample count, so the trace shows how process divided the
// call by the channel count. Returns 0, unlike the ambience, binaural and output recorders.
int32_t rec_input(vs_handle *, const int32_t *, int32_t frames) {
    g_trace += "in(" + std::to_string(frames) + ")";
    return 0;
}
int32_t rec_ambience(vs_handle *, int32_t path, int32_t) {
    g_trace += " amb" + std::to_string(path);
    return 1;  // failures are ignored
}
// Its failure return is deliberate too: the accepted cases still expect result 0 and a full trace,
// so a chain that stopped at a failing stage would be caught.
int32_t rec_binaural(vs_handle *, int32_t *, int32_t azim, int32_t) {
    g_trace += " bin" + std::to_string(azim);
    return 1;
}
// Installed to detect a call: none of the expected traces contains " post", so running this slot
// from process would fail the comparison.
int32_t rec_post(vs_handle *) {
    g_trace += " post";
    return 0;
}
// Fills the 2 * frames stereo words with a known level, which lets the caller see the ramp applied
// after this stage: 0x100 at gain 4095 of 4096 gives 255. The return of 1 must not change
// process's own result.
int32_t rec_output(vs_handle *, const int32_t *, int32_t *out, int32_t frames) {
    g_trace += " out";
    for (int32_t i = 0; i < 2 * frames; ++i) out[i] = 0x100;
    return 1;
}

// Has to run after init_ok, because init installs the real stages in these same slots.
void record_slots(vs_handle *st) {
    st->input_stage = rec_input;
    st->ambience_stage = rec_ambience;
    st->binaural_stage = rec_binaural;
    st->post_stage = rec_post;
    st->output_stage = rec_output;
}

TEST(Driver, CallsTheSlotsInOrderForEachProcCh) {
    struct Case {
        int32_t proc_ch;
        int32_t result;
        const char *trace;
        const char *message;
    };
    // proc_ch 0 runs path 0 alone, while 1 and 2 run path 1 first and then path 0; the binaural
    // stage receives the path number plus one. The two refused values still trace "in(8)", so the
    // input stage has already run when proc_ch is checked.
    const Case cases[] = {
        {0, 0, "in(8) amb0 bin1 out", ""},
        {1, 0, "in(8) amb1 bin2 amb0 bin1 out", ""},
        {2, 0, "in(8) amb1 bin2 amb0 bin1 out", ""},
        {3, 1, "in(8)", "[ulo_vs_process] proc_ch(  3) not support \n"},
        {-1, 1, "in(8)", "[ulo_vs_process] proc_ch( -1) not support \n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.proc_ch);
        // A fresh block for each case, since the ramp gain and the slots live in the handle and
        // would carry over.
        Block b;
        init_ok(b, default_info());
        record_slots(b.st());
        // Overwrites what init chose, which is how the test reaches values such as 3 and -1.
        b.st()->proc_ch = c.proc_ch;
        ulo_vs_ramp_down(b.handle());  // an early return must not advance the ramp
        // 17 samples at two channels make 8 whole frames with one sample left over, so 16 output
        // words are enough. The -5 fill is a marker that shows whether the output was written.
        std::vector<int32_t> in(17, 7), out(16, -5);
        g_trace.clear();
        int32_t rc = -1;
        EXPECT_EQ(captured([&] { rc = ulo_vs_process(b.handle(), in.data(), out.data(), 17); }), c.message);
        EXPECT_EQ(rc, c.result);
        EXPECT_EQ(g_trace, c.trace);
        if (c.result == 0) {
            EXPECT_EQ(out[0], 0xff);  // 0x100 * 4095 / 4096
        } else {
            // The refusal must leave the caller's output as it was and the gain where
            // ulo_vs_ramp_down put it. One processed frame would have lowered it to 4094.
            EXPECT_EQ(out, std::vector<int32_t>(16, -5));
            EXPECT_EQ(b.st()->ramp_gain, 4095);
        }
    }
}

// The count is in samples and is divided by the channel count, dropping the remainder: 17 / 6
// gives 2 frames and 5 / 6 gives 0. With no whole frame the stages are still called, with frames
// equal to 0, so each stage must accept that.
TEST(Driver, FramesTruncateAndZeroFramesStillRunEveryStage) {
    Block b;
    init_ok(b, default_info(0x3f));  // six channels
    record_slots(b.st());
    std::vector<int32_t> in(20, 1), out(8, 0);
    g_trace.clear();
    EXPECT_EQ(ulo_vs_process(b.handle(), in.data(), out.data(), 17), 0);
    EXPECT_EQ(g_trace, "in(2) amb1 bin2 amb0 bin1 out");
    g_trace.clear();
    EXPECT_EQ(ulo_vs_process(b.handle(), in.data(), out.data(), 5), 0);
    EXPECT_EQ(g_trace, "in(0) amb1 bin2 amb0 bin1 out");
}

// Calls the stage directly on a zeroed handle with just ch_num set, so it may depend on no other
// prepared state. Four frames are eight words, and the extreme values show that samples are copied
// bit for bit.
TEST(Driver, BypassPassesStereoAndRefusesOtherCounts) {
    vs_handle st{};
    st.ch_num = 2;
    std::vector<int32_t> buf = {1, -2, 3, -4, 5, -6, 0x7fffffff, INT32_MIN};
    std::vector<int32_t> out(8, 0);
    EXPECT_EQ(bypass_out(&st, buf.data(), out.data(), 4), 0);
    EXPECT_EQ(out, buf);
    // Overlapping blocks move as with memmove.
    std::vector<int32_t> ov = {1, 2, 3, 4, 5, 6};
    // Two frames move words 0..3 to 2..5. A plain forward copy would read words it had already
    // overwritten and end in 1, 2 instead of 3, 4.
    EXPECT_EQ(bypass_out(&st, ov.data(), ov.data() + 2, 2), 0);
    EXPECT_EQ(ov, (std::vector<int32_t>{1, 2, 1, 2, 3, 4}));

    st.ch_num = 6;
    std::vector<int32_t> untouched(8, 9);
    EXPECT_EQ(captured([&] { EXPECT_EQ(bypass_out(&st, buf.data(), untouched.data(), 4), 1); }),
              "bypass only support 2 channel!!\n");
    EXPECT_EQ(untouched, std::vector<int32_t>(8, 9));
}

TEST(Driver, PassThroughThroughTheInterface) {
    // Strategy 3 selects pass-through whatever the mask says.
    Block stereo;
    init_ok(stereo, default_info(0x3, 48000, 3));
    EXPECT_EQ(stereo.st()->proc_ch, 0);
    // Includes both ends of the 32-bit range: a gain, a rounding step or a saturating negation
    // anywhere on the path would alter at least one of them. The six samples are three stereo
    // frames.
    std::vector<int32_t> in = {0x12345600, -0x100, 0x7fffffff, INT32_MIN, 5, 6};
    std::vector<int32_t> out(6, 0);
    EXPECT_EQ(ulo_vs_process(stereo.handle(), in.data(), out.data(), 6), 0);
    EXPECT_EQ(out, in);


    // Any other layout is refused at init, by strategy or by override 4, so
    // process never runs a pass-through that cannot write the output.
    struct Case {
        int32_t strategy, override_value;
    };
    // Three routes to the same refusal: strategy -1, strategy 3 even with override 2, and override
    // 4 on top of strategy 0, which is otherwise accepted for this mask.
    for (const Case c : {Case{-1, 0}, Case{3, 2}, Case{0, 4}}) {
        SCOPED_TRACE(testing::Message() << c.strategy << " " << c.override_value);
        vs_info info = default_info(0x3f, 48000, c.strategy);
        info.override = c.override_value;
        Block surround;
        int32_t rc = -1;
        EXPECT_EQ(captured([&] { rc = ulo_vs_init(surround.handle(), &info); }),
                  "buffer size : 8192\n[ulo_vs_set_mode] pass-through takes stereo input only, ch_mask(0x3f)\n");
        EXPECT_EQ(rc, 1);
        // Two six-channel frames. The failed init must leave the handle marked as not ready, so
        // process stops before any stage sees this data.
        std::vector<int32_t> in6(12, 1), out6 = {1, 2, 3, 4};
        EXPECT_EQ(captured([&] { rc = ulo_vs_process(surround.handle(), in6.data(), out6.data(), 12); }),
                  "[ulo_vs_process] handle is not initialized!\n");
        EXPECT_EQ(rc, 1);
    }
}

// A stateful chain of stages: the output depends on every earlier frame, so
// a block split at the wrong place or run twice would show.
int32_t acc_input(vs_handle *st, const int32_t *in, int32_t frames) {
    // Splits the stereo input into two channel buffers, starting after the first HIST_LEN words.
    // Every input sample of the block is stored here before a later stage writes to out, which is
    // what makes in-place calls possible.
    for (int32_t i = 0; i < frames; ++i) {
        st->ch_buf[0][HIST_LEN + i] = in[2 * i];
        st->ch_buf[1][HIST_LEN + i] = in[2 * i + 1];
    }
    return 0;
}
int32_t acc_output(vs_handle *st, const int32_t *, int32_t *out, int32_t frames) {
    for (int32_t i = 0; i < frames; ++i) {
        // damp_state serves as plain storage here: element 0 is a running sum and element 1 grows
        // by 3 each frame. A frame that is skipped, repeated or reordered therefore changes every
        // left sample that follows.
        const uint32_t mix = static_cast<uint32_t>(st->ch_buf[0][HIST_LEN + i] ^ st->damp_state[1]);
        // Added as unsigned because the sum is expected to wrap, and signed overflow would be
        // undefined.
        st->damp_state[0] = static_cast<int32_t>(static_cast<uint32_t>(st->damp_state[0]) + mix);
        st->damp_state[1] += 3;
        out[2 * i] = st->damp_state[0];
        // Adding the block length to the right channel makes the split itself visible. The same
        // frames cut into blocks of other sizes would give different output even if the running
        // state were correct.
        out[2 * i + 1] = static_cast<int32_t>(static_cast<uint32_t>(st->ch_buf[1][HIST_LEN + i]) + frames);
    }
    return 0;
}
// Overwrites the output block before acc_output runs. If a later stage still read the caller's
// input during an in-place call, it would find -1 instead of samples.
int32_t scratch_binaural(vs_handle *, int32_t *out, int32_t, int32_t frames) {
    for (int32_t i = 0; i < 2 * frames; ++i) out[i] = -1;  // scratch use of the output block
    return 0;
}

// Like record_slots, this must follow init_ok. The nop stages keep the ambience and post slots
// callable without touching the state that the accumulating stages share.
void accumulate_slots(vs_handle *st) {
    st->input_stage = acc_input;
    st->ambience_stage = stage_nop;
    st->binaural_stage = scratch_binaural;
    st->post_stage = stage_nop;
    st->output_stage = acc_output;
}

TEST(Driver, LongBlockEqualsTheSameFramesInChunks) {
    // Two full blocks and a shorter last one, so both the step between full blocks and the
    // remainder are covered.
    const int32_t frames = 2 * MAX_FRAMES + 1808;
    std::vector<int32_t> in(2 * frames);
    // The low 32 bits of the product give repeatable values of both signs, with neighbouring
    // samples far apart, so a shifted read cannot pass by chance.
    for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<int32_t>(i * 2654435761u);

    Block whole;
    init_ok(whole, default_info());
    accumulate_slots(whole.st());
    // Both runs start with the gain climbing, so the comparison also covers the ramp: it must
    // carry on across internal blocks exactly as it does across separate calls.
    ulo_vs_ramp_up(whole.handle());
    std::vector<int32_t> out_whole(2 * frames, 0);
    g_trace.clear();
    ASSERT_EQ(ulo_vs_process(whole.handle(), in.data(), out_whole.data(), 2 * frames), 0);

    Block parts;
    init_ok(parts, default_info());
    accumulate_slots(parts.st());
    ulo_vs_ramp_up(parts.handle());
    std::vector<int32_t> out_parts(2 * frames, 0);
    // Cuts at the same places as process does internally, which acc_output requires because it
    // mixes in the block length. Offsets and counts are in samples, hence the factor 2 on frames.
    for (int32_t done = 0; done < frames;) {
        const int32_t n = std::min(MAX_FRAMES, frames - done);
        ASSERT_EQ(ulo_vs_process(parts.handle(), in.data() + 2 * done, out_parts.data() + 2 * done, 2 * n), 0);
        done += n;
    }
    EXPECT_EQ(out_whole, out_parts);
    EXPECT_EQ(whole.st()->ramp_state, kRampSteady);  // 4096 reached at the end of the first chunk
    EXPECT_EQ(whole.st()->ramp_gain, parts.st()->ramp_gain);

    // In place: the same result when in and out are one buffer.
    Block inplace;
    init_ok(inplace, default_info());
    accumulate_slots(inplace.st());
    ulo_vs_ramp_up(inplace.handle());
    // Starts from a copy of the input because the call overwrites it. In stereo, a block's output
    // covers exactly the input words that block has already consumed, so later blocks still find
    // their input intact.
    std::vector<int32_t> buf = in;
    ASSERT_EQ(ulo_vs_process(inplace.handle(), buf.data(), buf.data(), 2 * frames), 0);
    EXPECT_EQ(buf, out_whole);
}

TEST(Driver, LongMultichannelCallEqualsTheSameFramesInChunks) {
    // The real stages, 9000 frames in one call (three internal blocks) or
    // in chunks of at most MAX_FRAMES: every block after the first must
    // read its input at the layout's own stride.
    for (uint32_t mask : {0x3fu, 0x63fu, 0x3u}) {
        SCOPED_TRACE(testing::Message() << std::hex << mask);
        // The channel count is the number of set mask bits: 6 for 0x3f, 8 for 0x63f and 2 for 0x3.
        // Input advances by ch words per frame but output always by 2, so the two offsets differ
        // for the multichannel layouts.
        const int32_t ch = std::popcount(mask), frames = 9000;
        std::vector<int32_t> in(static_cast<size_t>(frames * ch));
        uint32_t seed = mask;
        for (auto &v : in) {
            seed = seed * 1664525u + 1013904223u;
            // Clears the low 8 bits and then divides by 4, which keeps every sample within 2^29 in
            // magnitude and a multiple of 64.
            v = static_cast<int32_t>(seed & 0xffffff00u) / 4;
        }
        Block whole, parts;
        init_ok(whole, default_info(mask, 48000, 0));
        init_ok(parts, default_info(mask, 48000, 0));
        std::vector<int32_t> out_whole(2 * frames), out_parts(2 * frames);
        ASSERT_EQ(ulo_vs_process(whole.handle(), in.data(), out_whole.data(), frames * ch), 0);
        for (int32_t done = 0, k = 0; done < frames; ++k) {
            // Alternates chunks of 1000 and MAX_FRAMES, so the cuts do not line up with those made
            // inside the long call. The real stages must give the same output for either split,
            // unlike acc_output.
            const int32_t n = std::min(frames - done, k % 2 == 0 ? 1000 : MAX_FRAMES);
            ASSERT_EQ(ulo_vs_process(parts.handle(), in.data() + done * ch, out_parts.data() + 2 * done, n * ch), 0);
            done += n;
        }
        EXPECT_EQ(out_whole, out_parts);
    }
}

TEST(Driver, RefusesBadCallsAndTouchesNoOutput) {
    Block ready;
    init_ok(ready, default_info());
    // Filled with a nonzero byte so the readiness check meets arbitrary contents, not zeros that
    // might look like a cleared handle.
    Block raw(0x3c);  // never initialised
    Block failed;
    vs_info bad = default_info();
    // There is no coefficient bank for this rate, so init fails. The block has then been through
    // init without becoming ready, a different state from raw.
    bad.sample_rate = 22050;
    captured([&] { EXPECT_EQ(ulo_vs_init(failed.handle(), &bad), 1); });
    // The handle holds absolute pointers into its own block, such as mam and ch_buf. In the copy
    // they still lead to the original block, so running it would change the state of ready.
    Block moved;  // a byte copy of a prepared block, at another address
    std::memcpy(moved.handle(), ready.handle(), static_cast<size_t>(ready.size));

    std::vector<int32_t> in(8, 3), out(8, 77);
    const std::vector<int32_t> untouched = out;
    struct Case {
        void *handle;
        const int32_t *in;
        int32_t *out;
        int32_t count;
        const char *message;
    };
    // Kept in a named string because the cases below store its c_str() pointer; it has to outlive
    // them.
    const std::string not_ready = "[ulo_vs_process] handle is not initialized!\n";
    // -1 is tested beside -2 because -1 / 2 truncates to 0 frames: a sign check made after the
    // division would accept it. INT32_MIN covers the far end of the range and the printing of its
    // value.
    const Case cases[] = {
        {nullptr, in.data(), out.data(), 8, not_ready.c_str()},
        {raw.handle(), in.data(), out.data(), 8, not_ready.c_str()},
        {failed.handle(), in.data(), out.data(), 8, not_ready.c_str()},
        {moved.handle(), in.data(), out.data(), 8, not_ready.c_str()},
        {ready.handle(), nullptr, out.data(), 8, "[ulo_vs_process] in or out is null!\n"},
        {ready.handle(), in.data(), nullptr, 8, "[ulo_vs_process] in or out is null!\n"},
        {ready.handle(), in.data(), out.data(), -2, "[ulo_vs_process] count(-2) is negative!\n"},
        {ready.handle(), in.data(), out.data(), -1, "[ulo_vs_process] count(-1) is negative!\n"},
        {ready.handle(), in.data(), out.data(), INT32_MIN, "[ulo_vs_process] count(-2147483648) is negative!\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        int32_t rc = -1;
        EXPECT_EQ(captured([&] { rc = ulo_vs_process(c.handle, c.in, c.out, c.count); }), c.message);
        EXPECT_EQ(rc, 1);
        EXPECT_EQ(out, untouched);
    }
}

// The dump switch and the two files.
class DriverDump : public testing::Test {
protected:
    // One folder per test, named after it, so dumps from different tests never mix.
    std::filesystem::path dir;
    void SetUp() override {
        const char *base = std::getenv("ULO_TEST_TMPDIR");
        dir = std::filesystem::path(base != nullptr ? base : "/tmp") /
              ("dump_" + std::string(testing::UnitTest::GetInstance()->current_test_info()->name()));
        // Dumps are appended, so files left from an earlier run would be counted as part of this
        // one.
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        setenv("ORBISPHONIC_DUMP_DIR", dir.c_str(), 1);
    }
    void TearDown() override {
        // The environment belongs to the whole process: left set, these values would switch
        // dumping on for tests that run later.
        unsetenv("orbisphonic.swip.dump");
        unsetenv("ORBISPHONIC_DUMP_DIR");
    }
    // One stereo frame through pass-through with dumping on: the frame
    // comes out unchanged whatever happens to the dumps.
    void pass_one_frame() {
        setenv("orbisphonic.swip.dump", "1", 1);
        Block b;
        init_ok(b, default_info(0x3, 48000, 3));
        std::vector<int32_t> in = {1, 2}, out(2, 0);
        EXPECT_EQ(ulo_vs_process(b.handle(), in.data(), out.data(), 2), 0);
        EXPECT_EQ(out, in);
    }
    // Returns the dump as 32-bit words in the machine's byte order. A file that does not exist
    // reads as empty, which the switch test needs for the cases that come before the first dump.
    std::vector<int32_t> read(const char *name) {
        std::ifstream f(dir / name, std::ios::binary);
        std::vector<char> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        std::vector<int32_t> words(bytes.size() / 4);
        // An empty vector may return a null data(), which memcpy must not be given even for zero
        // bytes.
        if (!words.empty()) std::memcpy(words.data(), bytes.data(), words.size() * 4);
        EXPECT_EQ(bytes.size() % 4, 0u);
        return words;
    }
};

TEST_F(DriverDump, SwitchIsReadWithAtoiOnEveryCall) {
    struct Case {
        const char *value;  // nullptr: not set
        bool on;
    };
    // On means that atoi yields exactly 1: leading blanks, a plus sign, leading zeros and trailing
    // letters are accepted, while 2 and 11 are off although nonzero.
    const Case cases[] = {{nullptr, false}, {"0", false}, {"1", true},  {"01", true}, {"1abc", true},
                          {" 1", true},     {"2", false}, {"11", false}, {"", false},  {"yes", false},
                          {" ", false},     {"+1", true}};
    // One block serves all cases, so a setting cached at init or at the first call would show up
    // as a wrong file size.
    Block b;
    init_ok(b, default_info(0x3, 44100, 3));  // pass-through: output equals input
    size_t expect_words = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value != nullptr ? c.value : "(unset)");
        if (c.value != nullptr)
            setenv("orbisphonic.swip.dump", c.value, 1);
        else
            unsetenv("orbisphonic.swip.dump");
        std::vector<int32_t> in = {1, 2, 3, 4, 5}, out(4, 0);
        ASSERT_EQ(ulo_vs_process(b.handle(), in.data(), out.data(), 5), 0);
        // All five samples count, including the one left over after two stereo frames. The total
        // only grows because the file is appended to: five cases are on, so it ends at 25 words.
        if (c.on) expect_words += 5;
        EXPECT_EQ(read("Orbisphonic_In.pcm").size(), expect_words);
    }
}

TEST_F(DriverDump, AppendsTheInputAsReceivedAndTheOutputAfterTheRamp) {
    setenv("orbisphonic.swip.dump", "1", 1);
    Block b;
    init_ok(b, default_info(0x3, 44100, 3));
    // Each frame is scaled by gain / 4096, rounded down: 8192 at 4094 gives 8188 and 1 gives 0,
    // while -1 at 4093 stays -1, where truncation towards zero would give 0. The second call goes
    // on at 4092 instead of restarting.
    ulo_vs_ramp_down(b.handle());
    // Seven samples: three whole frames and one left over.
    std::vector<int32_t> in1 = {4096, -4096, 8192, 1, -1, 40960, 99}, out1(6, 0);
    std::vector<int32_t> in2 = {4096, 4096}, out2(2, 0);
    ASSERT_EQ(ulo_vs_process(b.handle(), in1.data(), out1.data(), 7), 0);
    ASSERT_EQ(ulo_vs_process(b.handle(), in2.data(), out2.data(), 2), 0);
    // The leftover sample 99 belongs to the input dump although it never reaches the output, so
    // the input file holds 9 words and the output file 8.
    std::vector<int32_t> want_in = in1;
    want_in.insert(want_in.end(), in2.begin(), in2.end());
    EXPECT_EQ(read("Orbisphonic_In.pcm"), want_in);
    // Ramp gains 4095, 4094, 4093, then 4092.
    const std::vector<int32_t> want_out = {4095, -4095, 8188, 0, -1, 40930, 4092, 4092};
    std::vector<int32_t> got_out = out1;
    got_out.insert(got_out.end(), out2.begin(), out2.end());
    EXPECT_EQ(got_out, want_out);
    EXPECT_EQ(read("Orbisphonic_out.pcm"), want_out);
}

TEST_F(DriverDump, LongBlockDumpsTheWholeCallOnce) {
    setenv("orbisphonic.swip.dump", "1", 1);
    Block b;
    init_ok(b, default_info(0x3, 48000, 3));
    // Just enough to need a second internal block, of 10 frames. Dumping inside the block loop
    // could repeat data or lose the odd last sample.
    const int32_t frames = MAX_FRAMES + 10;
    std::vector<int32_t> in(2 * frames + 1);
    // Each sample equals its own index, so a mismatch shows directly where data was lost, repeated
    // or moved.
    for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<int32_t>(i);
    std::vector<int32_t> out(2 * frames, 0);
    ASSERT_EQ(ulo_vs_process(b.handle(), in.data(), out.data(), 2 * frames + 1), 0);
    EXPECT_EQ(read("Orbisphonic_In.pcm"), in);
    EXPECT_EQ(read("Orbisphonic_out.pcm"), std::vector<int32_t>(in.begin(), in.end() - 1));
}

TEST_F(DriverDump, EmptyFolderSettingMeansTheDevicePath) {
    setenv("ORBISPHONIC_DUMP_DIR", "", 1);
    char path[512];
    ASSERT_TRUE(dump_path(path, sizeof path, "Orbisphonic_In.pcm"));
    EXPECT_STREQ(path, "/sdcard/ulolog/audio_dump/Orbisphonic_In.pcm");
}

TEST_F(DriverDump, PathThatDoesNotFitIsSkippedNotCut) {
    // A folder name so long that the file's path overflows the path buffer:
    // the dump is skipped, not written under a path cut short (which here
    // would name a file in an existing folder).
    std::filesystem::path deep = dir;
    while (deep.string().size() < 440) deep /= std::string(60, 'd');
    std::filesystem::create_directories(deep);
    // The loop stops with deep between 440 and 500 characters if it started shorter. Adding a
    // slash and 100 more passes 512, while a cut at 511 would still fall inside this last name, so
    // a wrongly written file would land in deep.
    const std::string folder = (deep / std::string(100, 'n')).string();
    char path[512];
    setenv("ORBISPHONIC_DUMP_DIR", folder.c_str(), 1);
    EXPECT_FALSE(dump_path(path, sizeof path, "Orbisphonic_In.pcm"));
    pass_one_frame();
    EXPECT_TRUE(std::filesystem::is_empty(deep));
}

TEST_F(DriverDump, PathOfExactlyTheBufferLengthIsSkipped) {
    // dump_append keeps the path in 512 bytes with its terminating zero: a
    // path of 511 characters is the longest written; one of 512 is skipped,
    // not written under its first 511 characters in the same folder.
    struct Case {
        size_t in_len;  // length of the input dump's path
        bool in_written, out_written;
    };
    const std::string in_name = "Orbisphonic_In.pcm", out_name = "Orbisphonic_out.pcm";
    // The output name is one character longer than the input name, 19 against 18. An input path of
    // 511 therefore fits while its output path of 512 does not, which proves that each file is
    // judged by itself.
    for (const Case c : {Case{510, true, true}, Case{511, true, false}, Case{512, false, false}}) {
        SCOPED_TRACE(testing::Message() << "path of " << c.in_len);
        std::filesystem::path folder = dir / std::to_string(c.in_len);
        // Leaves room for the slash and the file name: for 510 the folder must be 510 - 1 - 18 =
        // 491 characters long.
        const size_t folder_len = c.in_len - 1 - in_name.size();
        ASSERT_LT(folder.string().size() + 2, folder_len) << "the test folder's own path is too long";
        while (folder.string().size() + 1 + 200 < folder_len) folder /= std::string(200, 'd');
        // Fills up to the exact length with one last name of at most 200 characters. Names are
        // kept that short because common file systems limit a single one to 255.
        folder /= std::string(folder_len - folder.string().size() - 1, 'e');
        ASSERT_EQ(folder.string().size(), folder_len);
        std::filesystem::create_directories(folder);
        setenv("ORBISPHONIC_DUMP_DIR", folder.c_str(), 1);
        pass_one_frame();
        // Counts everything in the folder, because a dump under a shortened name would escape the
        // two checks by exact name.
        size_t files = 0;
        for ([[maybe_unused]] const auto &e : std::filesystem::directory_iterator(folder)) ++files;
        EXPECT_EQ(std::filesystem::exists(folder / in_name), c.in_written);
        EXPECT_EQ(std::filesystem::exists(folder / out_name), c.out_written);
        EXPECT_EQ(files, size_t{c.in_written} + size_t{c.out_written}) << "a file under a path cut short";
    }
}

TEST_F(DriverDump, MissingFolderIsSkippedSilently) {
    setenv("orbisphonic.swip.dump", "1", 1);
    setenv("ORBISPHONIC_DUMP_DIR", (dir / "absent").c_str(), 1);
    Block b;
    init_ok(b, default_info(0x3, 48000, 3));
    std::vector<int32_t> in = {1, 2}, out(2, 0);
    int32_t rc = -1;
    // A dump that cannot be opened must print nothing and affect neither the result nor the audio.
    // The folder must not be created either, as the last check confirms.
    EXPECT_EQ(captured([&] { rc = ulo_vs_process(b.handle(), in.data(), out.data(), 2); }), "");
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(out, in);
    EXPECT_FALSE(std::filesystem::exists(dir / "absent"));
}

}  // namespace
}  // namespace ulo
