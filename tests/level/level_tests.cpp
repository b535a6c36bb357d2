// The front-ends' level stage: the matched gain table and the true-peak
// limiter (tools/common/level.h), and the block runner with the stage on.
#include <ebur128.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "../safety/alloc_counter.h"
#include "common/block_runner.h"
#include "common/level.h"
#include "common/presets.h"
#include "common/test_signals.h"

using namespace ulo_front;
using lim = true_peak_limiter;

namespace {

constexpr double kPi = 3.14159265358979323846;

// The limiter over a whole signal (24-bit steps), its latency taken off.
std::vector<int32_t> limit(const std::vector<int32_t> &in24, std::vector<long> blocks = {512},
                           int64_t *reduced = nullptr) {
    lim l;
    std::vector<int32_t> padded(in24);
    padded.resize(in24.size() + 2 * lim::kLatency, 0);
    std::vector<int32_t> out(padded.size());
    const int64_t frames = static_cast<int64_t>(padded.size() / 2);
    for (int64_t f = 0, k = 0; f < frames; ++k) {
        const int64_t n = std::min<int64_t>(blocks[k % blocks.size()], frames - f);
        l.process(padded.data() + 2 * f, out.data() + 2 * f, n);
        f += n;
    }
    if (reduced) *reduced = l.reduced();
    out.erase(out.begin(), out.begin() + 2 * lim::kLatency);
    return out;
}

double true_peak_dbtp(const std::vector<int32_t> &words, unsigned rate = 48000) {
    ebur128_state *st = ebur128_init(2, rate, EBUR128_MODE_TRUE_PEAK);
    ebur128_add_frames_int(st, words.data(), words.size() / 2);
    double p = 0;
    for (unsigned c = 0; c < 2; ++c) {
        double v = 0;
        ebur128_true_peak(st, c, &v);
        p = std::max(p, v);
    }
    ebur128_destroy(&st);
    return 20 * std::log10(p);
}

// Signals at a gain of up to +10 dB over full scale, in 24-bit steps.
std::vector<int32_t> sweep(double amp, int64_t frames) {
    std::vector<int32_t> s(2 * static_cast<size_t>(frames));
    double phase = 0;
    for (int64_t f = 0; f < frames; ++f) {
        const double hz = 20.0 * std::pow(1000.0, static_cast<double>(f) / static_cast<double>(frames));
        phase += 2 * kPi * hz / 48000.0;
        const auto v = static_cast<int32_t>(std::lround(amp * 8388607.0 * std::sin(phase)));
        s[2 * f] = v;
        s[2 * f + 1] = -v;
    }
    return s;
}

std::vector<int32_t> square(double amp, double hz, int64_t frames) {
    std::vector<int32_t> s(2 * static_cast<size_t>(frames));
    const int64_t half = std::llround(24000.0 / hz);
    for (int64_t f = 0; f < frames; ++f) {
        const auto v = static_cast<int32_t>(std::lround(((f / half) % 2 ? -amp : amp) * 8388607.0));
        s[2 * f] = v;
        s[2 * f + 1] = v;
    }
    return s;
}

// A clipped master: the program set's chords and pink noise 12 dB hot,
// clipped at full scale, then the level stage's +10 dB on top.
std::vector<int32_t> clipped_master(test_signal sig) {
    std::vector<int32_t> s = make_test_signal(sig, kMaskStereo, 48000 * 3);
    for (int32_t &w : s) {
        const int64_t v = int64_t{w >> 8} * 4;
        w = static_cast<int32_t>(std::clamp<int64_t>(v, -8388608, 8388607) * 3162 / 1000);
    }
    return s;
}

}  // namespace

// Below the ceiling the limiter is a delay line: the output is the input,
// word for word, and it counts nothing reduced.
TEST(Limiter, BelowTheCeilingTheOutputIsTheInput) {
    for (const test_signal_info &s : test_signals()) {
        SCOPED_TRACE(s.name);
        std::vector<int32_t> in = make_test_signal(s.id, kMaskStereo, 48000 * 2);
        for (int32_t &w : in) w = (w >> 8) / 2;  // -7 dBFS peaks at most
        int64_t reduced = -1;
        const std::vector<int32_t> out = limit(in, {480}, &reduced);
        EXPECT_EQ(reduced, 0);
        for (size_t i = 0; i < in.size(); ++i) ASSERT_EQ(out[i], in[i] * 256) << "sample " << i;
    }
}

// Sweeps, squares and clipped masters at up to +10 dB over full scale come
// out at or below -1 dBTP (libebur128's 4x true peak), and every sample
// within the ceiling; the output still carries the signal near the ceiling.
TEST(Limiter, HoldsTheCeilingOnSweepsSquaresAndClippedMasters) {
    struct named {
        const char *name;
        std::vector<int32_t> s;
    };
    std::vector<named> cases = {
        {"sweep 0 dBFS", sweep(1.0, 48000 * 4)},
        {"sweep +10 dB", sweep(3.162, 48000 * 4)},
        {"square 50 Hz +10 dB", square(3.162, 50, 48000)},
        {"square 1 kHz 0 dBFS", square(1.0, 1000, 48000)},
        {"square 6 kHz +10 dB", square(3.162, 6000, 48000)},
        {"square 12 kHz +6 dB", square(2.0, 12000, 48000)},
        {"clipped chords", clipped_master(test_signal::chord)},
        {"clipped pink", clipped_master(test_signal::pink)},
    };
    for (const named &c : cases) {
        SCOPED_TRACE(c.name);
        int64_t reduced = 0;
        const std::vector<int32_t> out = limit(c.s, {256, 1, 4096, 77}, &reduced);
        EXPECT_GT(reduced, 0);
        EXPECT_LE(true_peak_dbtp(out), -1.0);
        int32_t peak = 0;
        for (const int32_t w : out) peak = std::max(peak, std::abs(w >> 8));
        EXPECT_LE(peak, lim::kCeiling24);
        EXPECT_GT(peak, lim::kCeiling24 / 2);
    }
}

// No click: the gain the limiter applies (output over input, where the
// input is large enough to tell) never changes by more than 1/kHold of
// unity from one frame to the next, on a 100 Hz sine that jumps from
// -20 dBFS to +10 dB over full scale and on a +10 dB square wave; a gain
// that stepped would step the output. And the quiet part before the jump
// is untouched up to the look-ahead.
TEST(Limiter, ItsGainNeverSteps) {
    const int64_t frames = 48000;
    std::vector<int32_t> onset(2 * frames);
    for (int64_t f = 0; f < frames; ++f) {
        const double amp = f < frames / 2 ? 0.1 : 3.162;
        const auto v = static_cast<int32_t>(std::lround(amp * 8388607.0 * std::sin(2 * kPi * 100.0 * f / 48000.0)));
        onset[2 * f] = onset[2 * f + 1] = v;
    }
    std::vector<int32_t> sq = square(0.1, 200, frames / 2), loud = square(3.162, 200, frames / 2);
    sq.insert(sq.end(), loud.begin(), loud.end());
    for (const auto *in : {&onset, &sq}) {
        const std::vector<int32_t> out = limit(*in);
        double worst = 0, prev = -1;
        for (int64_t f = 0; f < frames; ++f) {
            const int32_t x = (*in)[2 * f];
            if (std::abs(x) < (1 << 20)) {
                prev = -1;
                continue;
            }
            const double g = (out[2 * f] / 256.0) / x;
            if (prev >= 0) worst = std::max(worst, std::fabs(g - prev));
            prev = g;
        }
        EXPECT_LE(worst, 1.0 / lim::kHold + 1e-5);
        EXPECT_GT(worst, 0);  // it did limit
        for (int64_t f = 0; f < frames / 2 - lim::kHold - lim::kTaps; ++f) ASSERT_EQ(out[2 * f], (*in)[2 * f] * 256);
    }
}

// The output does not depend on how the stream is cut into calls.
TEST(Limiter, CallLengthsDoNotChangeTheOutput) {
    const std::vector<int32_t> in = clipped_master(test_signal::chord);
    const std::vector<int32_t> one = limit(in, {1 << 20});
    EXPECT_EQ(limit(in, {1}), one);
    EXPECT_EQ(limit(in, {3, 70, 1000, 5}), one);
}

// The table's gains: the record's own entry; half the post_gain doubles the
// gain; a strength between two measured ones lies between their gains;
// pass-through and records the table has no entry for get unity.
TEST(LevelTable, GainsFollowTheRecord) {
    const preset &hp = *find_preset("headphone");
    for (const level_entry &e : level_table()) {
        if (e.strength != kStrengthFull || std::string_view(e.preset) != "headphone" || e.strategy != 0) continue;
        SCOPED_TRACE(e.mask);
        const vs_info info = preset_record(hp, e.mask, e.rate);
        EXPECT_EQ(matched_gain_q16(info, e.mode), e.gain_q16);
        vs_info half = info;
        half.post_gain[e.mode] = static_cast<int16_t>(info.post_gain[e.mode] / 2);
        const int64_t want = int64_t{e.gain_q16} * info.post_gain[e.mode] / half.post_gain[e.mode];
        EXPECT_EQ(matched_gain_q16(half, e.mode), want);
    }
    vs_info info = preset_record(hp, 0x3, 48000);
    const int32_t g0 = matched_gain_q16(info, 0, 0), g250 = matched_gain_q16(info, 0, 250);
    const int32_t g125 = matched_gain_q16(info, 0, 125);
    EXPECT_NE(g0, g250);
    EXPECT_EQ(g125, g0 + (g250 - g0) * 125 / 250);
    // The centre's balance: unity without a centre channel; with one the
    // others attenuated (the centre at unity), interpolated the same way.
    EXPECT_EQ(matched_level_of(info, 0).rest_q16, kUnityQ16);
    EXPECT_EQ(matched_level_of(info, 0).centre_q16, kUnityQ16);
    const vs_info surround = preset_record(hp, 0x3f, 48000);
    const matched_level b0 = matched_level_of(surround, 0, 0), b250 = matched_level_of(surround, 0, 250);
    const matched_level b125 = matched_level_of(surround, 0, 125), b1000 = matched_level_of(surround, 0);
    EXPECT_EQ(b1000.centre_q16, kUnityQ16);
    EXPECT_LT(b1000.rest_q16, kUnityQ16 / 2);  // the centre plays ~6 dB lower in the effect than in the down-mix
    EXPECT_NE(b0.rest_q16, b250.rest_q16);
    EXPECT_EQ(b125.rest_q16, b0.rest_q16 + (b250.rest_q16 - b0.rest_q16) * 125 / 250);
    for (const level_entry &e : level_table()) {
        EXPECT_EQ(e.balance_cdb != 0, e.mask != kMonoInputMask && (e.mask & ULO_VS_CH_FC) != 0) << e.mask;
        EXPECT_LE(e.balance_q16, kUnityQ16);
    }
    info.strategy = ULO_VS_STRATEGY_PASS_THROUGH;
    EXPECT_EQ(matched_gain_q16(info, 0), kUnityQ16);
    vs_info odd = preset_record(hp, 0x3, 48000);
    odd.sample_rate = 32000;
    EXPECT_EQ(matched_gain_q16(odd, 0), kUnityQ16);
    // The table covers every layout at both rates, in both modes.
    int full = 0;
    for (const level_entry &e : level_table()) full += e.strength == kStrengthFull;
    // presets x strategies x layouts (the loudspeaker strategy: stereo), with
    // mono input beside stereo, x rates x modes
    EXPECT_EQ(full, 2 * (11 + 1 + 1 + 1) * 2 * 2);
    // Mono input has its own entries.
    const vs_info stereo = preset_record(hp, 0x3, 48000);
    EXPECT_NE(matched_gain_q16(stereo, 0, kStrengthFull, true), matched_gain_q16(stereo, 0));
}

// The runner with its level stage: the off signal is the down-mix at
// unity, latency() frames late; the effect plays at the matched gain; and
// process() allocates nothing, through fades and a change of settings.
TEST(LevelStage, RunnerPlaysTheMatchedEffectAndTheDelayedDownmix) {
    const uint32_t mask = 0x3f;
    std::vector<int32_t> in = make_test_signal(test_signal::dialogue, mask, 48000);
    block_runner r(off_signal::downmix);
    r.set_level_stage(true);
    effect_config c;
    c.info = preset_record(*find_preset("headphone"), mask, 48000);
    ASSERT_EQ(r.start(c, false), "");
    EXPECT_EQ(r.latency(), lim::kLatency);
    EXPECT_EQ(r.gain_q16(), matched_gain_q16(c.info, 0));
    EXPECT_GT(r.gain_q16(), kUnityQ16);
    std::vector<int32_t> out(2 * 48000);
    ASSERT_TRUE(r.process(in.data(), out.data(), 24000));
    const downmix d(mask);
    for (int64_t f = lim::kLatency; f < 24000; ++f) {
        int32_t l, rr;
        d.frame(in.data() + 6 * (f - lim::kLatency), l, rr);
        ASSERT_EQ(out[2 * f], l >> 8 << 8) << f;
    }
    r.set_enabled(true);
    c.mode = 1;
    safety::arm_allocation_count();
    r.process(in.data() + 6 * 24000, out.data() + 2 * 24000, 12000);
    r.request(c);
    r.process(in.data() + 6 * 36000, out.data() + 2 * 36000, 12000);
    EXPECT_EQ(safety::disarm_allocation_count(), 0) << safety::allocation_count_method();
}

// With the centre's balance the runner calls the effect a piece at a time;
// a fade-out that turns a fade-in around ends inside one of its calls, and
// from there on the runner plays the down-mix alone, as the effect's
// single call would (no effect at full level after the end of the fade).
TEST(LevelStage, BalancedFadeOutEndingInsideACallLeavesTheDownmix) {
    const uint32_t mask = 0x3f;
    const std::vector<int32_t> in = make_test_signal(test_signal::dialogue, mask, 24000);
    block_runner r(off_signal::downmix);
    r.set_level_stage(true);
    effect_config c;
    c.info = preset_record(*find_preset("headphone"), mask, 48000);
    ASSERT_EQ(r.start(c, false), "");
    EXPECT_LT(r.rest_q16(), r.centre_q16());
    std::vector<int32_t> out(2 * 24000);
    ASSERT_TRUE(r.process(in.data(), out.data(), 8192));
    r.set_enabled(true);
    // The warm-up on what the ring holds, then on the input as it comes.
    int64_t at = 8192;
    for (; at < 20000 && !r.running() && (r.warming() || r.off() || at == 8192); at += 64)
        ASSERT_TRUE(r.process(in.data() + 6 * at, out.data() + 2 * at, 64));
    ASSERT_FALSE(r.warming());
    ASSERT_TRUE(r.process(in.data() + 6 * at, out.data() + 2 * at, 1000));  // 1000 frames into the fade-in
    at += 1000;
    ASSERT_FALSE(r.running());
    ASSERT_FALSE(r.off());
    r.set_enabled(false);
    ASSERT_LE(at + 4096, 24000);
    ASSERT_TRUE(r.process(in.data() + 6 * at, out.data() + 2 * at, 4096));  // its fade-out ends after ~1000
    EXPECT_TRUE(r.off());
    const downmix d(mask);
    for (int64_t f = at + 1200 + lim::kLatency; f < at + 4096; ++f) {
        int32_t l, rr;
        d.frame(in.data() + 6 * (f - lim::kLatency), l, rr);
        ASSERT_EQ(out[2 * f], l >> 8 << 8) << f;
        ASSERT_EQ(out[2 * f + 1], rr >> 8 << 8) << f;
    }
}

// A latency multiple rounds the latency up by a plain delay: the output is
// that of the runner without it, later by the difference, word for word.
TEST(LevelStage, LatencyMultipleDelaysTheSameOutput) {
    const uint32_t mask = 0x3;
    const std::vector<int32_t> in = make_test_signal(test_signal::chord, mask, 20000);
    effect_config c;
    c.info = preset_record(*find_preset("headphone"), mask, 48000);
    auto run = [&](int m, int &latency) {
        block_runner r(off_signal::downmix);
        r.set_level_stage(true);
        r.set_latency_multiple(m);
        EXPECT_EQ(r.start(c), "");
        latency = r.latency();
        std::vector<int32_t> out(2 * 20000);
        r.process(in.data(), out.data(), 7000);
        r.set_enabled(false);
        r.process(in.data() + 2 * 7000, out.data() + 2 * 7000, 13000);
        return out;
    };
    int plain_latency = 0;
    const std::vector<int32_t> plain = run(1, plain_latency);
    EXPECT_EQ(plain_latency, lim::kLatency);
    for (const int m : {2, 72, 320, 640}) {
        SCOPED_TRACE(m);
        int latency = 0;
        const std::vector<int32_t> out = run(m, latency);
        EXPECT_EQ(latency % m, 0);
        EXPECT_GE(latency, lim::kLatency);
        EXPECT_LT(latency, lim::kLatency + m);
        const size_t shift = 2 * static_cast<size_t>(latency - lim::kLatency);
        for (size_t i = 0; i < shift; ++i) ASSERT_EQ(out[i], 0);
        for (size_t i = shift; i < out.size(); ++i) ASSERT_EQ(out[i], plain[i - shift]) << i;
    }
}
