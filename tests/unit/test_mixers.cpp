// Output mixers: worked values, saturation limits, the channels each output
// reads, and the direct pair's delay line across blocks of any size.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "dsp/mixers.h"
#include "unit/exact_ref.h"
#include "unit/state_fixture.h"

namespace ulo {
namespace {

using test::make_state;
using test::StateBuffers;

constexpr int32_t kUnwritten = 0x11111111;

using test::floor_div;
using test::rq15;

int32_t out_word(int64_t o) { return static_cast<int32_t>(std::clamp<int64_t>(o, -8388608, 8388607) * 256); }

struct Gains {
    int16_t cross_direct = 0x7fff;
    int16_t cross_gain = 0x7fff;
    int16_t direct_gain = 0;
    int16_t post_gain = 0x7fff;
    int32_t sur_enh = 0;
    int32_t sur_level = 29490;
    int32_t dly = 0;
    uint32_t ch_mask = 0x3;
};

void apply(StateBuffers &b, const Gains &g) {
    b.st.cross_direct = g.cross_direct;
    b.st.cross_gain = g.cross_gain;
    b.st.direct_gain = g.direct_gain;
    b.st.post_gain = g.post_gain;
    b.st.sur_enh = g.sur_enh;
    b.st.sur_level = g.sur_level;
    b.st.dly = g.dly;
    b.st.ch_mask = g.ch_mask;
}

// The mixers written out in exact 64-bit arithmetic for values that cannot
// wrap: front, own rear, opposite rear, delayed direct (and LFE).
int32_t ref_stereo(const Gains &g, int64_t front, int64_t rear_same, int64_t rear_opp, int64_t direct) {
    const int64_t t = rq15(rear_same, g.cross_direct) + rq15(rear_opp, g.cross_gain);
    const int64_t scale = int64_t{1} << g.sur_enh;
    const int64_t u = floor_div(front + t * scale, scale);
    const int64_t s = rq15(u, 0x7fff - g.direct_gain) + rq15(direct, g.direct_gain);
    const int64_t w = floor_div(4 * s * g.sur_level, 65536);
    return out_word(rq15(w, g.post_gain));
}

int32_t ref_multich(const Gains &g, int64_t front, int64_t rear, int64_t centre, int64_t lfe) {
    const int64_t a = g.sur_enh != 0 ? g.cross_direct : 23166;
    const int64_t x = 2 * (rq15(rear, a) + front) + rq15(centre, 23166) + ((g.ch_mask & 0x8) ? lfe : 0);
    return out_word(rq15(x, g.post_gain));
}

struct Frame {
    int32_t b[6];  // ch_buf[0..5] words of frame 0 (ch_buf[4], [5] read with dly 0)
};

struct WorkedCase {
    const char *what;
    bool multich;
    Gains g;
    Frame f;
    int32_t left, right;
};

Gains stereo_gains(int32_t sur_enh, int32_t level, int16_t direct_gain = 0) {
    Gains g;
    g.sur_enh = sur_enh;
    g.sur_level = level;
    g.direct_gain = direct_gain;
    return g;
}

Gains multich_gains(int32_t sur_enh, bool lfe) {
    Gains g;
    g.sur_enh = sur_enh;
    g.ch_mask = lfe ? 0x3f : 0x37;
    return g;
}

TEST(MixerTest, WorkedValues) {
    const WorkedCase cases[] = {
        {"stereo front", false, stereo_gains(0, 29490), {{1000, 0, 0, 0, 0, 0}}, 460032, 0},
        {"stereo front, sur_enh", false, stereo_gains(1, 24823), {{1000, 0, 0, 0, 0, 0}}, 193280, 0},
        // Each side reads only its own direct channel.
        {"stereo direct left", false, stereo_gains(0, 29490, 0x4000), {{0, 0, 0, 0, 1000, 0}}, 229888, 0},
        {"stereo direct right", false, stereo_gains(0, 29490, 0x4000), {{0, 0, 0, 0, 0, 1000}}, 0, 229888},
        {"multich centre", true, multich_gains(0, true), {{0, 0, 0, 0, 1000, 0}}, 180480, 180480},
        {"multich LFE", true, multich_gains(0, true), {{0, 0, 0, 0, 0, 1000}}, 255744, 255744},
        {"multich rear", true, multich_gains(0, true), {{0, 0, 1000, 0, 0, 0}}, 361216, 0},
        {"multich rear, sur_enh", true, multich_gains(1, true), {{0, 0, 1000, 0, 0, 0}}, 511232, 0},
        {"multich front", true, multich_gains(0, true), {{1000, 0, 0, 0, 0, 0}}, 511744, 0},
        {"multich no LFE ignores ch_buf[5]", true, multich_gains(0, false), {{0, 0, 0, 0, 0, 1000}}, 0, 0},
    };
    for (const WorkedCase &c : cases) {
        SCOPED_TRACE(c.what);
        auto b = make_state();
        apply(*b, c.g);
        for (int k = 0; k < 6; ++k) b->frame(k, 0) = c.f.b[k];
        int32_t out[4] = {kUnwritten, kUnwritten, kUnwritten, kUnwritten};
        EXPECT_EQ((c.multich ? mix_multich_out : mix_stereo_out)(&b->st, nullptr, out, 1), 0);
        EXPECT_EQ(out[0], c.left);
        EXPECT_EQ(out[1], c.right);
        EXPECT_EQ(out[2], kUnwritten);
    }
}

TEST(MixerTest, SaturatesOnlyAtTheEnd) {
    // mix_multich_out with post_gain 0x7fff: x = 2 * B0 + D5, o = x - ceil(x / 32768)
    // for x > 0 and x + floor(-x / 32768) for x < 0.
    struct Case {
        int32_t b0, d5, o, out;
    };
    const Case cases[] = {
        {4194431, 1, 8388606, 2147483136},
        {4194432, 0, 8388607, 2147483392},
        {4194432, 1, 8388608, 2147483392},   // one above the limit
        {100000000, 0, 0, 2147483392},       // far above
        {-4194432, 1, -8388607, -2147483392},
        {-4194432, 0, -8388608, INT32_MIN},
        {-4194433, 1, -8388609, INT32_MIN},  // one below the limit
        {-100000000, 0, 0, INT32_MIN},
    };
    for (const Case &c : cases) {
        auto b = make_state();
        apply(*b, multich_gains(0, true));
        b->frame(0, 0) = c.b0;
        b->frame(5, 0) = c.d5;
        int32_t out[2] = {};
        mix_multich_out(&b->st, nullptr, out, 1);
        EXPECT_EQ(out[0], c.out) << c.b0 << " + " << c.d5;
        if (c.o != 0) {
            EXPECT_EQ(out[0], out_word(c.o));
        }
    }
}

TEST(MixerTest, ExtremeValuesWrapInsideAndStayInRange) {
    const int32_t extremes[] = {INT32_MIN, INT32_MAX, -1, 0x40000000, -0x40000000, 0x7fffff};
    for (bool multich : {false, true}) {
        for (int32_t sur_enh : {0, 1}) {
            auto b = make_state();
            Gains g = multich ? multich_gains(sur_enh, true) : stereo_gains(sur_enh, 24823, -1);
            g.dly = 3;
            apply(*b, g);
            int n = 0;
            for (int k = 0; k < 6; ++k)
                for (int32_t &w : b->ch[k]) w = extremes[(n++ * 7 + k) % 6];
            std::vector<int32_t> out(64);
            (multich ? mix_multich_out : mix_stereo_out)(&b->st, nullptr, out.data(), 32);
            for (int32_t w : out) EXPECT_EQ(w & 0xff, 0);
        }
    }
}

TEST(MixerTest, MatchesAnExactReferenceOnNoise) {
    uint32_t seed = 77;
    auto next = [&seed](int bits) {
        seed = seed * 1664525u + 1013904223u;
        return static_cast<int32_t>(seed >> (32 - bits)) - (1 << (bits - 1));
    };
    struct Setting {
        bool multich;
        Gains g;
    };
    std::vector<Setting> settings;
    for (int32_t sur_enh : {0, 1}) {
        Gains g = stereo_gains(sur_enh, sur_enh ? 24823 : 29490, 0x2000);
        g.cross_gain = 0x6000;
        g.post_gain = 0x5000;
        settings.push_back({false, g});
        Gains m = multich_gains(sur_enh, true);
        m.post_gain = 0x6543;
        settings.push_back({true, m});
        m.ch_mask = 0x37;
        settings.push_back({true, m});
    }
    for (const Setting &s : settings) {
        auto b = make_state();
        apply(*b, s.g);
        constexpr int kFrames = 300;
        for (int k = 0; k < 6; ++k)
            for (int i = 0; i < kFrames; ++i) b->frame(k, i) = next(k < 4 ? 25 : 24);
        std::vector<int32_t> out(2 * kFrames);
        (s.multich ? mix_multich_out : mix_stereo_out)(&b->st, nullptr, out.data(), kFrames);
        for (int i = 0; i < kFrames; ++i) {
            int32_t l, r;
            const int32_t b0 = b->frame(0, i), b1 = b->frame(1, i), b2 = b->frame(2, i), b3 = b->frame(3, i);
            const int32_t b4 = b->frame(4, i), b5 = b->frame(5, i);
            if (s.multich) {
                l = ref_multich(s.g, b0, b2, b4, b5);
                r = ref_multich(s.g, b1, b3, b4, b5);
            } else {
                l = ref_stereo(s.g, b0, b2, b3, b4);
                r = ref_stereo(s.g, b1, b3, b2, b5);
            }
            ASSERT_EQ(out[static_cast<size_t>(2 * i)], l) << "frame " << i;
            ASSERT_EQ(out[static_cast<size_t>(2 * i + 1)], r) << "frame " << i;
        }
    }
}

TEST(MixerTest, ZeroOrNegativeFramesWriteNothing) {
    for (bool multich : {false, true}) {
        for (int32_t frames : {0, -3}) {
            auto b = make_state();
            apply(*b, multich ? multich_gains(0, true) : stereo_gains(0, 29490));
            b->st.dly = 42;
            for (int k = 4; k < 6; ++k)
                for (int w = 0; w < kChBufWords; ++w) b->ch[k][w] = w;
            int32_t out[4] = {kUnwritten, kUnwritten, kUnwritten, kUnwritten};
            (multich ? mix_multich_out : mix_stereo_out)(&b->st, nullptr, out, frames);
            for (int32_t w : out) EXPECT_EQ(w, kUnwritten);
            for (int k = 4; k < 6; ++k)
                for (int w = 0; w < kChBufWords; ++w) ASSERT_EQ(b->ch[k][w], w);
        }
    }
}

// ch_buf[4] and ch_buf[5] word w set to base + w, so moved words show where
// they came from.
void number_direct_pair(StateBuffers &b) {
    for (int k = 4; k < 6; ++k)
        for (int w = 0; w < kChBufWords; ++w) b.ch[k][w] = 100000 * (k - 3) + w;
}

struct DelayCase {
    bool multich;
    bool lfe;
    int32_t dly;
    int32_t frames;
};

TEST(MixerTest, DelayLineReadsTheHistoryThenMovesLikeMemmove) {
    const DelayCase cases[] = {
        {false, false, 42, 10},  {true, true, 42, 10},  {true, false, 42, 10},
        {false, false, 46, 256}, {true, true, 46, 256}, {false, false, 68, 1},
        {true, true, 40, 40},    {false, false, 0, 5},  {true, true, 0, 5},
    };
    for (const DelayCase &c : cases) {
        SCOPED_TRACE(testing::Message() << (c.multich ? "multich" : "stereo") << (c.lfe ? " LFE" : "")
                                        << " dly " << c.dly << " frames " << c.frames);
        auto b = make_state();
        Gains g = c.multich ? multich_gains(0, c.lfe) : stereo_gains(0, 29490, 0x7fff);
        g.dly = c.dly;
        apply(*b, g);
        number_direct_pair(*b);
        std::vector<int32_t> before[6];
        for (int k = 4; k < 6; ++k) before[k].assign(b->ch[k].begin(), b->ch[k].end());
        std::vector<int32_t> out(static_cast<size_t>(2 * c.frames));
        (c.multich ? mix_multich_out : mix_stereo_out)(&b->st, nullptr, out.data(), c.frames);

        // Frame i's direct term is word HIST_LEN - dly + i as it was before.
        for (int32_t i = 0; i < c.frames; ++i) {
            const int64_t d4 = before[4][static_cast<size_t>(HIST_LEN - c.dly + i)];
            const int64_t d5 = before[5][static_cast<size_t>(HIST_LEN - c.dly + i)];
            if (c.multich) {
                ASSERT_EQ(out[static_cast<size_t>(2 * i)], ref_multich(g, 0, 0, d4, d5)) << i;
            } else {
                ASSERT_EQ(out[static_cast<size_t>(2 * i)], ref_stereo(g, 0, 0, 0, d4)) << i;
                ASSERT_EQ(out[static_cast<size_t>(2 * i + 1)], ref_stereo(g, 0, 0, 0, d5)) << i;
            }
        }
        // History words HIST_LEN - dly .. HIST_LEN - 1 now hold the last dly
        // direct samples; every other word is as it was.
        for (int k = 4; k < 6; ++k) {
            const bool moves = k == 4 || !c.multich || c.lfe;
            for (int w = 0; w < kChBufWords; ++w) {
                const bool in_line = w >= HIST_LEN - c.dly && w < HIST_LEN;
                const int32_t want =
                    moves && in_line ? before[k][static_cast<size_t>(w + c.frames)] : before[k][static_cast<size_t>(w)];
                ASSERT_EQ(b->ch[k][w], want) << "ch " << k << " word " << w;
            }
        }
    }
    // The two worked layouts, by value.
    auto b = make_state();
    Gains g = stereo_gains(0, 29490);
    g.dly = 42;
    apply(*b, g);
    number_direct_pair(*b);
    std::vector<int32_t> out(20);
    mix_stereo_out(&b->st, nullptr, out.data(), 10);
    for (int w = 26; w < 68; ++w) EXPECT_EQ(b->ch[4][w], 100000 + w + 10);
    EXPECT_EQ(b->ch[4][67], 100000 + 77);

    g.dly = 46;
    apply(*b, g);
    number_direct_pair(*b);
    out.resize(512);
    mix_stereo_out(&b->st, nullptr, out.data(), 256);
    for (int w = 22; w < 68; ++w) EXPECT_EQ(b->ch[4][w], 100000 + HIST_LEN + 210 + (w - 22));
}

TEST(MixerTest, DirectPairIsOneContinuousStreamAcrossBlocks) {
    const std::vector<int32_t> blocks = {5, 0, 1, 39, 70, 2, 3, 200, 41, 1, 68, 9};
    int32_t total = 0;
    for (int32_t n : blocks) total += n;
    std::vector<int32_t> centre(static_cast<size_t>(total)), lfe(centre.size());
    for (int32_t i = 0; i < total; ++i) {
        centre[static_cast<size_t>(i)] = (i * 7919) % 200001 - 100000;
        lfe[static_cast<size_t>(i)] = (i * 104729) % 300007 - 150000;
    }
    for (bool multich : {false, true}) {
        for (int32_t dly : {0, 40, 42, 46, 68}) {
            SCOPED_TRACE(testing::Message() << (multich ? "multich" : "stereo") << " dly " << dly);
            auto b = make_state();
            Gains g = multich ? multich_gains(1, true) : stereo_gains(1, 24823, 0x6000);
            g.dly = dly;
            apply(*b, g);
            int32_t done = 0;
            for (int32_t n : blocks) {
                for (int32_t j = 0; j < n; ++j) {
                    b->frame(4, j) = centre[static_cast<size_t>(done + j)];
                    b->frame(5, j) = lfe[static_cast<size_t>(done + j)];
                }
                std::vector<int32_t> out(static_cast<size_t>(2 * n) + 1);
                (multich ? mix_multich_out : mix_stereo_out)(&b->st, nullptr, out.data(), n);
                for (int32_t j = 0; j < n; ++j) {
                    const int32_t at = done + j - dly;  // the sample dly frames earlier
                    const int64_t d4 = at >= 0 ? centre[static_cast<size_t>(at)] : 0;
                    const int64_t d5 = at >= 0 ? lfe[static_cast<size_t>(at)] : 0;
                    if (multich) {
                        ASSERT_EQ(out[static_cast<size_t>(2 * j)], ref_multich(g, 0, 0, d4, d5)) << done + j;
                    } else {
                        ASSERT_EQ(out[static_cast<size_t>(2 * j)], ref_stereo(g, 0, 0, 0, d4)) << done + j;
                        ASSERT_EQ(out[static_cast<size_t>(2 * j + 1)], ref_stereo(g, 0, 0, 0, d5)) << done + j;
                    }
                }
                done += n;
            }
        }
    }
}

}  // namespace
}  // namespace ulo
