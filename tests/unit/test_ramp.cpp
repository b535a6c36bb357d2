// The output fade, frame by frame.
#include <gtest/gtest.h>

#include <vector>

#include "block_fixture.h"
#include "dsp/ramp.h"

namespace ulo {
namespace {

// Applies the ramp to frames frames of constant stereo value v and returns
// the gain each frame received (v * g / 4096 with v = 4096 is g itself).
std::vector<int32_t> gains(vs_handle &st, int32_t frames) {
    std::vector<int32_t> out(2 * static_cast<size_t>(frames), 4096);
    // The fade position lives in the handle, not here, so successive calls on one handle continue
    // the same fade.
    ramp_apply(&st, out.data(), frames);
    std::vector<int32_t> g(static_cast<size_t>(frames));
    for (int32_t i = 0; i < frames; ++i) {
        // Left and right must get the same gain, so one value per frame is enough to return.
        EXPECT_EQ(out[2 * i], out[2 * i + 1]);
        g[i] = out[2 * i];
    }
    return g;
}

std::vector<int32_t> iota_down(int32_t from, int32_t n) {
    std::vector<int32_t> v;
    for (int32_t i = 0; i < n; ++i) v.push_back(from - i);
    return v;
}

// Each test gets a freshly initialised handle, so no fade carries over from another test; st
// points into the block b owns.
struct RampTest : testing::Test {
    test::Block b;
    vs_handle *st = nullptr;
    void SetUp() override {
        test::init_ok(b, test::default_info());
        st = b.st();
    }
};

TEST_F(RampTest, FadeInStartsSilentAndEndsAtTheBlockEnd) {
    ASSERT_EQ(ulo_vs_ramp_up(b.handle()), 0);
    EXPECT_EQ(ulo_vs_get_ramp_status(b.handle()), kRampUp);
    const auto g1 = gains(*st, 4000);
    // A frame is scaled before the gain steps, so frame 0 gets 0 and 4000 frames leave a stored
    // gain of 4000 for the next block.
    for (int32_t i = 0; i < 4000; ++i) ASSERT_EQ(g1[i], i);
    EXPECT_EQ(ulo_vs_get_ramp_status(b.handle()), kRampUp);
    // 4096 is reached on frame 4096 and held for the rest of that block.
    const auto g2 = gains(*st, 200);
    for (int32_t i = 0; i < 96; ++i) ASSERT_EQ(g2[i], 4000 + i);
    for (int32_t i = 96; i < 200; ++i) ASSERT_EQ(g2[i], 4096);
    EXPECT_EQ(ulo_vs_get_ramp_status(b.handle()), kRampSteady);
    EXPECT_EQ(st->ramp_gain, 4096);
}

TEST_F(RampTest, FadeOutStartsAt4095AndGoesSilentMidBlock) {
    ASSERT_EQ(ulo_vs_ramp_down(b.handle()), 0);
    EXPECT_EQ(ulo_vs_get_ramp_status(b.handle()), kRampDown);
    const auto g1 = gains(*st, 4090);
    // Gains 4095 down to 6 use up the 4090 frames, leaving 5 to 0 for the first six frames of the
    // next block.
    EXPECT_EQ(g1, iota_down(4095, 4090));
    const auto g2 = gains(*st, 20);
    EXPECT_EQ(std::vector<int32_t>(g2.begin(), g2.begin() + 6), iota_down(5, 6));
    // The gain stays at 0 rather than going negative, and the state turns steady only after the
    // block, so its last 14 frames remain silent.
    for (int32_t i = 6; i < 20; ++i) ASSERT_EQ(g2[i], 0);
    EXPECT_EQ(ulo_vs_get_ramp_status(b.handle()), kRampSteady);
    // After a finished fade-out the output is no longer scaled.
    EXPECT_EQ(gains(*st, 3), (std::vector<int32_t>{4096, 4096, 4096}));
}

TEST_F(RampTest, ReversalContinuesFromTheCurrentGain) {
    ulo_vs_ramp_up(b.handle());
    EXPECT_EQ(gains(*st, 10).back(), 9);
    ulo_vs_ramp_down(b.handle());
    // The last frame up got 9 but the gain had already stepped to 10, which is where the way down
    // starts; four frames later it stands at 6.
    EXPECT_EQ(gains(*st, 4), (std::vector<int32_t>{10, 9, 8, 7}));
    ulo_vs_ramp_up(b.handle());
    EXPECT_EQ(gains(*st, 3), (std::vector<int32_t>{6, 7, 8}));
    ulo_vs_ramp_up(b.handle());  // repeating the same direction keeps the gain
    EXPECT_EQ(gains(*st, 1), (std::vector<int32_t>{9}));
}

// Starting up sets the gain to 0, and turning round keeps it there instead of jumping to 4095, so
// there is no burst of sound.
TEST_F(RampTest, UpThenDownWithNoBlockBetweenIsSilent) {
    ulo_vs_ramp_up(b.handle());
    ulo_vs_ramp_down(b.handle());
    EXPECT_EQ(st->ramp_state, kRampDown);
    EXPECT_EQ(st->ramp_gain, 0);
    EXPECT_EQ(gains(*st, 5), std::vector<int32_t>(5, 0));
    EXPECT_EQ(ulo_vs_get_ramp_status(b.handle()), kRampSteady);
}

TEST_F(RampTest, ZeroFramesOnlyChecksTheEnd) {
    ulo_vs_ramp_down(b.handle());
    // With no frame to step it, 4095 is not yet the limit and the fade stays active.
    gains(*st, 0);
    EXPECT_EQ(st->ramp_gain, 4095);
    EXPECT_EQ(st->ramp_state, kRampDown);
    st->ramp_gain = 0;  // at its limit: the next block, even empty, ends the fade
    gains(*st, 0);
    EXPECT_EQ(st->ramp_state, kRampSteady);
    EXPECT_EQ(st->ramp_gain, 0);
}

TEST_F(RampTest, ProductIsFlooredAndNeverSaturated) {
    struct Case {
        int32_t sample, gain, want;
    };
    // At gain 2048, -4097 gives -2048.5 and floors to -2049, while 4097 gives 2048.5 and floors to
    // 2048. Full-scale samples times 4096 need more than 32 bits before the division.
    const Case cases[] = {
        {INT32_MIN, 4096, INT32_MIN}, {INT32_MIN, 1, -524288}, {INT32_MAX, 4096, INT32_MAX},
        {INT32_MAX, 4095, 2147483647 - 524288}, {-1, 1, -1}, {-4097, 2048, -2049}, {4097, 2048, 2048},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.sample);
        // Set again for each case, because a call that ends at gain 4096 turns the state steady.
        st->ramp_state = kRampUp;
        st->ramp_gain = c.gain;
        int32_t out[2] = {c.sample, c.sample};
        ramp_apply(st, out, 1);
        EXPECT_EQ(out[0], c.want);
        EXPECT_EQ(out[1], c.want);
    }
}

TEST(RampGuard, UnpreparedHandleIsRefused) {
    test::Block raw(0xee);
    EXPECT_EQ(test::captured([&] { EXPECT_EQ(ulo_vs_ramp_up(raw.handle()), 1); }),
              "[ulo_vs_ramp_up] handle is not initialized!\n");
    EXPECT_EQ(test::captured([&] { EXPECT_EQ(ulo_vs_ramp_down(nullptr), 1); }),
              "[ulo_vs_ramp_down] handle is not initialized!\n");
    // The 1 expected here is the refusal result, not a fade state.
    EXPECT_EQ(test::captured([&] { EXPECT_EQ(ulo_vs_get_ramp_status(raw.handle()), 1); }),
              "[ulo_vs_get_ramp_status] handle is not initialized!\n");
    // The refused calls must leave the 0xee fill untouched; the first 64 bytes are checked.
    for (size_t i = 0; i < 64; ++i) ASSERT_EQ(raw.bytes()[i], 0xee);
}

}  // namespace
}  // namespace ulo
