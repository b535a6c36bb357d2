// Input stages: layout decoding, levels, the phantom centre, LFE handling and
// the words each stage may write.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "dsp/input_stages.h"
#include "unit/exact_ref.h"
#include "unit/state_fixture.h"

namespace ulo {
namespace {

using test::make_state;
using test::StateBuffers;

constexpr int32_t kSentinel = 0x5a5a5a5a;

using test::floor_div;

int32_t ref_q15(int64_t x, int16_t g) { return static_cast<int32_t>(test::rq15(x, g)); }
int32_t full(int32_t host) { return static_cast<int32_t>(floor_div(host, 256)); }
int32_t half(int32_t host) { return static_cast<int32_t>(floor_div(host, 512)); }

void fill_all(StateBuffers &b, int32_t v) {
    for (auto &c : b.ch) c.fill(v);
}

// Channel-mask bit of each channel name.
const std::map<std::string, uint32_t> kBits = {
    {"FL", 0x1}, {"FR", 0x2}, {"FC", 0x4}, {"LFE", 0x8}, {"BL", 0x10},
    {"BR", 0x20}, {"BC", 0x100}, {"SL", 0x200}, {"SR", 0x400}};

using Named = std::map<std::string, int32_t>;

// Interleaves frames of named samples in ascending bit order of mask.
std::vector<int32_t> interleave(uint32_t mask, const std::vector<Named> &frames) {
    std::vector<int32_t> out;
    for (const Named &f : frames)
        for (uint32_t bit = 1; bit != 0 && bit <= mask; bit <<= 1)
            if ((mask & bit) != 0)
                for (const auto &[name, b] : kBits)
                    if (b == bit) out.push_back(f.at(name));
    return out;
}

struct Expected {
    int32_t b[6];
};

// What each down-mix makes of one frame, written from the channel names.
Expected reference(const std::string &layout, const Named &s) {
    const int32_t fl = full(s.at("FL")), fr = full(s.at("FR"));
    const int32_t lfe = half(s.at("LFE"));
    if (layout == "quad")
        return {{fl, fr, full(s.at("BL")), full(s.at("BR")), half(s.at("FL")) + half(s.at("FR")), lfe}};
    const int32_t fc = full(s.at("FC"));
    if (layout == "surround") {
        const int32_t c = ref_q15(full(s.at("BC")), 23166);
        return {{fl, fr, c, c, fc, lfe}};
    }
    if (layout == "5.1") return {{fl, fr, full(s.at("BL")), full(s.at("BR")), fc, lfe}};
    if (layout == "6.1") {
        const int32_t c = ref_q15(full(s.at("BC")), 23166);
        return {{fl, fr, full(s.at("BL")) - c, full(s.at("BR")) - c, fc, lfe}};
    }
    // 7.1
    return {{fl, fr, full(s.at("BL")) - ref_q15(full(s.at("SL")), 23166),
             full(s.at("BR")) - ref_q15(full(s.at("SR")), 23166), fc, lfe}};
}

struct Layout {
    const char *name;
    input_stage_fn stage;
    uint32_t mask;  // without LFE
};

const Layout kLayouts[] = {
    {"quad", downmix_quad, 0x33},   {"surround", downmix_surround, 0x107},
    {"5.1", downmix_5_1, 0x37},     {"6.1", downmix_6_1, 0x137},
    {"7.1", downmix_7_1, 0x637},
};

// Distinct, signed, non-multiple-of-256 host samples, so a misplaced
// channel or a lost sign shows.
Named sample_frame(int i) {
    Named f;
    int k = 0;
    for (const auto &[name, bit] : kBits) {
        const int32_t base = (k % 2 == 0 ? 1 : -1) * (100000 + 37 * k + 1000 * i) * 256;
        f[name] = base + 3 * k + 1;  // low bits are to be discarded
        ++k;
    }
    return f;
}

TEST(DownmixTest, EveryLayoutWithAndWithoutLfeMatchesTheChannelTable) {
    constexpr int kFrames = 5;
    for (const Layout &l : kLayouts) {
        for (bool with_lfe : {false, true}) {
            SCOPED_TRACE(std::string(l.name) + (with_lfe ? " with LFE" : " without LFE"));
            auto b = make_state();
            fill_all(*b, kSentinel);
            b->st.ch_mask = l.mask | (with_lfe ? 0x8u : 0u);
            std::vector<Named> frames;
            for (int i = 0; i < kFrames; ++i) frames.push_back(sample_frame(i));
            const std::vector<int32_t> in = interleave(b->st.ch_mask, frames);
            ASSERT_EQ(in.size(), static_cast<size_t>(kFrames * std::popcount(b->st.ch_mask)));

            EXPECT_EQ(l.stage(&b->st, in.data(), kFrames), 0);

            for (int i = 0; i < kFrames; ++i) {
                const Expected e = reference(l.name, frames[static_cast<size_t>(i)]);
                for (int k = 0; k < 5; ++k) EXPECT_EQ(b->frame(k, i), e.b[k]) << "buf " << k << " frame " << i;
                EXPECT_EQ(b->frame(5, i), with_lfe ? e.b[5] : kSentinel) << "frame " << i;
            }
            // History words and words past the block stay as they were.
            for (int k = 0; k < kNumChBuf; ++k) {
                for (int w = 0; w < HIST_LEN; ++w) ASSERT_EQ(b->ch[k][w], kSentinel) << k << ":" << w;
                for (int w = HIST_LEN + kFrames; w < kChBufWords; ++w)
                    ASSERT_EQ(b->ch[k][w], kSentinel) << k << ":" << w;
            }
        }
    }
}

TEST(DownmixTest, ZeroOrNegativeFramesWriteNothing) {
    const int32_t in[16] = {};
    for (const Layout &l : kLayouts) {
        for (int32_t frames : {0, -1}) {
            auto b = make_state();
            fill_all(*b, kSentinel);
            b->st.ch_mask = l.mask | 0x8u;
            l.stage(&b->st, in, frames);
            for (int k = 0; k < kNumChBuf; ++k)
                for (int w = 0; w < kChBufWords; ++w) ASSERT_EQ(b->ch[k][w], kSentinel) << l.name;
        }
    }
}

TEST(DownmixTest, WorkedFrames) {
    // One frame each; only the buffers named are checked.
    struct Want {
        int buf;
        int32_t value;
    };
    struct Case {
        const char *what;
        input_stage_fn stage;
        uint32_t mask;
        std::vector<int32_t> frame;
        std::vector<Want> want;
    };
    auto bc = [](int32_t w) { return static_cast<int32_t>(static_cast<uint32_t>(w) << 8); };
    const Case cases[] = {
        // 5.1 with LFE, FL FR FC LFE BL BR: full level, and half for the LFE;
        // the low 8 bits are discarded.
        {"5.1 full scale", downmix_5_1, 0x3f, {INT32_MIN, INT32_MAX, 0x7fffffff, INT32_MIN, 0, 0},
         {{0, -8388608}, {1, 8388607}, {4, 8388607}, {5, -4194304}}},
        {"5.1 LFE at full scale", downmix_5_1, 0x3f, {INT32_MAX, INT32_MIN, 0, INT32_MAX, 0, 0}, {{5, 4194303}}},
        // The quad phantom centre halves each front sample on its own.
        {"quad centre max", downmix_quad, 0x33, {INT32_MAX, INT32_MAX, 0, 0}, {{4, 8388606}}},
        {"quad centre min", downmix_quad, 0x33, {INT32_MIN, INT32_MIN, 0, 0}, {{4, -8388608}}},
        {"quad centre 256 + 256", downmix_quad, 0x33, {256, 256, 0, 0}, {{4, 0}}},  // (FL + FR) >> 9 would be 1
        {"quad centre -256 - 256", downmix_quad, 0x33, {-256, -256, 0, 0}, {{4, -2}}},  // ... would be -1
        {"quad centre 1024 - 512", downmix_quad, 0x33, {1024, -512, 0, 0}, {{4, 1}}},
        // Surround, FL FR FC BC: both rear buffers get BC at the half-power
        // gain, which floors.
        {"half power 100", downmix_surround, 0x107, {0, 0, 0, bc(100)}, {{2, 70}, {3, 70}}},
        {"half power -100", downmix_surround, 0x107, {0, 0, 0, bc(-100)}, {{2, -71}, {3, -71}}},
        {"half power -1", downmix_surround, 0x107, {0, 0, 0, bc(-1)}, {{2, -1}, {3, -1}}},
        {"half power max", downmix_surround, 0x107, {0, 0, 0, bc(8388607)}, {{2, 5930495}, {3, 5930495}}},
        {"half power min", downmix_surround, 0x107, {0, 0, 0, bc(-8388608)}, {{2, -5930496}, {3, -5930496}}},
        // 7.1 without LFE, FL FR FC BL BR SL SR: the rear pair leaves the
        // 24-bit range, unclamped.
        {"7.1 rear beyond 24 bits", downmix_7_1, 0x637, {0, 0, 0, INT32_MAX, INT32_MIN, INT32_MIN, INT32_MAX},
         {{2, 14319103}, {3, -8388608 - 5930495}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(c.frame.size(), static_cast<size_t>(std::popcount(c.mask)));
        auto b = make_state();
        b->st.ch_mask = c.mask;
        EXPECT_EQ(c.stage(&b->st, c.frame.data(), 1), 0);
        for (const Want &w : c.want) EXPECT_EQ(b->frame(w.buf, 0), w.value) << "ch_buf " << w.buf;
    }
}

struct StereoCase {
    int32_t fl, fr;
    int16_t cross_direct, cross_gain;
    int32_t sur_enh;
    int32_t side_l, side_r;
};

TEST(SplitStereoTest, SideSignals) {
    const StereoCase cases[] = {
        {256000, 0, 0x7fff, 0x7fff, 0, 999, -999},
        {256000, 0, 0x7fff, 0x7fff, 1, 1998, -1998},
        {123456 * 256, 123456 * 256, 0x7fff, 0x7fff, 0, 0, 0},
        {123456 * 256, 123456 * 256, 0x7fff, 0x7fff, 1, 0, 0},
        // The difference is formed first and then shifted: 999 - 1 = 998, doubled.
        {256000, 512, 0x7fff, 0x7fff, 1, 1996, -1996},
        // A smaller opposite share: 1000 * 0x4000 -> 500.
        {0, 256000, 0x7fff, 0x4000, 0, -500, 999},
    };
    for (const StereoCase &c : cases) {
        auto b = make_state();
        fill_all(*b, kSentinel);
        b->st.cross_direct = c.cross_direct;
        b->st.cross_gain = c.cross_gain;
        b->st.sur_enh = c.sur_enh;
        const int32_t in[] = {c.fl, c.fr};
        EXPECT_EQ(split_stereo(&b->st, in, 1), 0);
        SCOPED_TRACE(testing::Message() << c.fl << " " << c.fr << " sur_enh " << c.sur_enh);
        EXPECT_EQ(b->frame(0, 0), full(c.fl));
        EXPECT_EQ(b->frame(4, 0), full(c.fl));
        EXPECT_EQ(b->frame(1, 0), full(c.fr));
        EXPECT_EQ(b->frame(5, 0), full(c.fr));
        EXPECT_EQ(b->frame(2, 0), c.side_l);
        EXPECT_EQ(b->frame(3, 0), c.side_r);
        for (int k = 0; k < kNumChBuf; ++k) {
            for (int w = 0; w < HIST_LEN; ++w) ASSERT_EQ(b->ch[k][w], kSentinel);
            ASSERT_EQ(b->frame(k, 1), kSentinel);
        }
    }
}

TEST(SplitStereoTest, ReadsFramesInOrderAndZeroFramesWriteNothing) {
    auto b = make_state();
    fill_all(*b, kSentinel);
    b->st.cross_direct = 0x7fff;
    b->st.cross_gain = 0x7fff;
    const int32_t in[] = {1 << 8, 2 << 8, 3 << 8, 4 << 8, 5 << 8, 6 << 8};
    split_stereo(&b->st, in, 0);
    EXPECT_EQ(b->frame(0, 0), kSentinel);
    split_stereo(&b->st, in, 3);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(b->frame(0, i), 2 * i + 1);
        EXPECT_EQ(b->frame(1, i), 2 * i + 2);
    }
    EXPECT_EQ(b->frame(0, 3), kSentinel);
}

}  // namespace
}  // namespace ulo

namespace ulo {
namespace {

// Mode selection never stores a sur_enh other than 0 or 1, but the stage
// keeps its shift defined for any value the field may hold.
TEST(SplitStereoTest, RejectedSurEnhValuesKeepTheShiftDefined) {
    struct Case {
        int32_t sur_enh, side_l;
    };
    // Taken as unsigned and limited to 31: 999 << 31 wraps to INT32_MIN.
    const Case cases[] = {{2, 999 * 4}, {-1, INT32_MIN}, {INT32_MIN, INT32_MIN}};
    for (const Case &c : cases) {
        auto b = test::make_state();
        b->st.cross_direct = 0x7fff;
        b->st.cross_gain = 0x7fff;
        b->st.sur_enh = c.sur_enh;
        const int32_t in[] = {256000, 0};
        split_stereo(&b->st, in, 1);
        EXPECT_EQ(b->frame(2, 0), c.side_l) << c.sur_enh;
    }
}

}  // namespace
}  // namespace ulo
