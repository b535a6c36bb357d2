// The binaural shuffler filter: the impulse response at both rates, the effective
// filter against a direct evaluation of its definition, cutting a stream
// into calls, the history layout, and the wrong-azim path.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "dsp/hrtf.h"
#include "mode/coef_table.h"
#include "state_fixture.h"
#include "unit/exact_ref.h"

namespace ulo {
namespace {

using test::make_state;
using test::StateBuffers;

constexpr int kTaps = 32;

// A state at the given rate with the mode-1 arrays, as init and mode
// selection would leave it.
std::unique_ptr<StateBuffers> hrtf_state(int rate) {
    auto s = make_state();
    const coef_bank &b = *coef_bank_for_rate(rate);
    s->st.sample_rate = rate;
    s->st.hrtf_taps = kTaps;
    s->st.hrtf_skip = rate == 48000 ? 3 : 0;
    for (int k = 0; k < 4; ++k) s->st.hrtf_coef[k] = b.hrtf_mode1[k];
    return s;
}

TEST(HrtfProcess, ImpulseResponseAtBothRates) {
    // An impulse of 65536 on the front left: sum and difference are both
    // 65536, so frame 2j of the output is 2 (sc[j] -/+ dc[j]) for the
    // elements j the rate reads (0..31 at 44100 Hz, 3..34 at 48000 Hz) and
    // zero elsewhere; the scratch holds the same values. Worked values by
    // the arrays' own numbers.
    struct Worked {
        int frame;
        int32_t left, right;
    };
    struct Case {
        int rate, frames, first, last;
        std::vector<Worked> worked;
    };
    const Case cases[] = {
        {44100, 64, 0, 31, {{0, 264, 160}, {2, -492, 664}}},
        {48000, 80, 3, 34, {{6, 0, -180}, {68, 0, 0}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.rate);
        auto s = hrtf_state(c.rate);
        s->frame(0, 0) = 65536;
        std::vector<int32_t> out(2 * static_cast<size_t>(c.frames), 0x5a5a5a5a);
        ASSERT_EQ(hrtf_process(&s->st, out.data(), 1, c.frames), 0);
        for (const Worked &w : c.worked) {
            EXPECT_EQ(s->frame(0, w.frame), w.left) << "frame " << w.frame;
            EXPECT_EQ(s->frame(1, w.frame), w.right) << "frame " << w.frame;
        }
        const int16_t *sc = coef_bank_for_rate(c.rate)->hrtf_mode1[0];
        const int16_t *dc = coef_bank_for_rate(c.rate)->hrtf_mode1[1];
        for (int i = 0; i < c.frames; ++i) {
            const bool tap = i % 2 == 0 && i / 2 >= c.first && i / 2 <= c.last;
            const int32_t l = tap ? 2 * (sc[i / 2] - dc[i / 2]) : 0;
            const int32_t r = tap ? 2 * (sc[i / 2] + dc[i / 2]) : 0;
            EXPECT_EQ(s->frame(0, i), l) << "frame " << i;
            EXPECT_EQ(s->frame(1, i), r) << "frame " << i;
            EXPECT_EQ(out[static_cast<size_t>(i)], l) << "scratch " << i;
            EXPECT_EQ(out[static_cast<size_t>(c.frames + i)], r) << "scratch " << c.frames + i;
        }
        // History: the last HIST_LEN frames; the shuffled impulse (sum and
        // difference both 65536) lies in it only when the block is short
        // enough, at word HIST_LEN - frames.
        for (int w = 0; w < HIST_LEN; ++w) {
            const int32_t want = w == HIST_LEN - c.frames ? 65536 : 0;
            EXPECT_EQ(s->ch[0][w], want) << "left word " << w;
            EXPECT_EQ(s->ch[1][w], want) << "right word " << w;
        }
    }
}

// Elements 0..2 have no effect at 48000 Hz; the rear pair uses its own
// buffers and arrays and leaves the front pair's alone.
TEST(HrtfProcess, RearPairUsesItsOwnBuffersAndArrays) {
    auto s = hrtf_state(48000);
    std::array<int16_t, kHrtfMaxLen> sum{}, diff{};
    sum = {9999, -9999, 9999, 1000, 0, 2000};  // elements 0..2 never read
    diff = {-7777, 7777, -7777, 300};
    s->st.hrtf_coef[2] = sum.data();
    s->st.hrtf_coef[3] = diff.data();
    s->st.hrtf_coef[0] = s->st.hrtf_coef[1] = nullptr;  // must not be read
    s->frame(2, 0) = 3 << 16;   // rear left
    s->frame(3, 0) = 1 << 16;   // rear right: sum 4, difference 2 (x 65536)
    for (int k : {0, 1, 4, 5}) std::fill(s->ch[k].begin(), s->ch[k].end(), 77 + k);
    std::vector<int32_t> out(40);
    ASSERT_EQ(hrtf_process(&s->st, out.data(), 2, 20), 0);

    for (int i = 0; i < 20; ++i) {
        int32_t S = 0, D = 0;
        if (i == 6) S = 4 * 1000, D = 2 * 300;
        if (i == 10) S = 4 * 2000;
        EXPECT_EQ(s->frame(2, i), 2 * (S - D)) << "frame " << i;
        EXPECT_EQ(s->frame(3, i), 2 * (S + D)) << "frame " << i;
    }
    for (int k : {0, 1, 4, 5})
        for (int32_t v : s->ch[k]) ASSERT_EQ(v, 77 + k) << "ch_buf " << k;
}

// The effective filter evaluated directly from its definition over a
// continuous stream, in plain 64-bit arithmetic wrapped to 32 bits where the
// stage's sums wrap: sum[n] = L + R, diff[n] = L - R, S[n] = the sum over j
// of floor(sum[n - 2j] * sc[j] / 65536), likewise D, then new L = 2(S - D)
// and new R = 2(S + D). Wrapping sums do not depend on their order, so S
// and D are wrapped once, at the end.
struct Reference {
    int skip;
    const int16_t *sc;
    const int16_t *dc;
    std::vector<int32_t> sum, diff;  // the whole stream, zero before frame 0

    void run(const std::vector<int32_t> &l, const std::vector<int32_t> &r, std::vector<int32_t> &ol,
             std::vector<int32_t> &orr) {
        using test::floor_div;
        using test::wrap32;
        const long base = static_cast<long>(sum.size());
        for (size_t n = 0; n < l.size(); ++n) {
            sum.push_back(wrap32(int64_t{l[n]} + r[n]));
            diff.push_back(wrap32(int64_t{l[n]} - r[n]));
        }
        ol.resize(l.size());
        orr.resize(l.size());
        for (size_t n = 0; n < l.size(); ++n) {
            int64_t S = 0, D = 0;
            for (int j = skip; j < skip + kTaps; ++j) {
                const long m = base + static_cast<long>(n) - 2 * j;
                if (m < 0) continue;
                S += floor_div(int64_t{sum[static_cast<size_t>(m)]} * sc[j], 65536);
                D += floor_div(int64_t{diff[static_cast<size_t>(m)]} * dc[j], 65536);
            }
            const int64_t s32 = wrap32(S), d32 = wrap32(D);
            ol[n] = wrap32(2 * (s32 - d32));
            orr[n] = wrap32(2 * (s32 + d32));
        }
    }
};

std::vector<int32_t> random_stream(std::mt19937 &rng, size_t n, bool extreme) {
    std::uniform_int_distribution<int32_t> small(-0x800000, 0x7fffff);
    std::uniform_int_distribution<int32_t> any(INT32_MIN, INT32_MAX);
    std::vector<int32_t> v(n);
    for (auto &x : v) x = extreme ? any(rng) : small(rng);
    if (extreme && n >= 4) v[0] = INT32_MAX, v[1] = INT32_MIN, v[2] = INT32_MIN, v[3] = -1;
    return v;
}

// Feeds the stream through the stage in calls of the given sizes; returns
// the outputs and leaves the state after the last call.
void run_calls(StateBuffers &s, int azim, const std::vector<int32_t> &l, const std::vector<int32_t> &r,
               const std::vector<int> &sizes, std::vector<int32_t> &ol, std::vector<int32_t> &orr) {
    const int kl = 2 * (azim - 1), kr = kl + 1;
    size_t pos = 0;
    ol.clear();
    orr.clear();
    for (int n : sizes) {
        std::vector<int32_t> out(2 * static_cast<size_t>(n) + 1, 0x13579bdf);
        for (int i = 0; i < n; ++i) {
            s.frame(kl, i) = l[pos + i];
            s.frame(kr, i) = r[pos + i];
        }
        ASSERT_EQ(hrtf_process(&s.st, out.data(), azim, n), 0);
        EXPECT_EQ(out[2 * static_cast<size_t>(n)], 0x13579bdf) << "scratch beyond 2 x frames";
        for (int i = 0; i < n; ++i) {
            ol.push_back(s.frame(kl, i));
            orr.push_back(s.frame(kr, i));
            EXPECT_EQ(out[i], s.frame(kl, i));
            EXPECT_EQ(out[n + i], s.frame(kr, i));
        }
        pos += static_cast<size_t>(n);
    }
}

TEST(HrtfProcess, MatchesDefinitionAndCutsFreely) {
    const std::vector<std::vector<int>> cuts = {{40}, {5, 7, 1, 27}, {3, 0, 37}, {1, 1, 38}, {0, 40, 0}};
    std::mt19937 rng(12345);
    for (int rate : {44100, 48000}) {
        for (int azim : {1, 2}) {
            for (bool extreme : {false, true}) {
                SCOPED_TRACE(testing::Message() << rate << " Hz, azim " << azim << (extreme ? ", extreme" : ""));
                // Two 40-frame stretches so the second starts on a full history.
                const auto l = random_stream(rng, 80, extreme), r = random_stream(rng, 80, extreme);
                const std::vector<int32_t> l1(l.begin(), l.begin() + 40), r1(r.begin(), r.begin() + 40);
                const std::vector<int32_t> l2(l.begin() + 40, l.end()), r2(r.begin() + 40, r.end());

                const coef_bank &b = *coef_bank_for_rate(rate);
                Reference ref{rate == 48000 ? 3 : 0, b.hrtf_mode1[2 * (azim - 1)], b.hrtf_mode1[2 * (azim - 1) + 1], {}, {}};
                std::vector<int32_t> rl, rr, rl2, rr2;
                ref.run(l1, r1, rl, rr);
                ref.run(l2, r2, rl2, rr2);
                rl.insert(rl.end(), rl2.begin(), rl2.end());
                rr.insert(rr.end(), rr2.begin(), rr2.end());

                std::array<int32_t, HIST_LEN> hist_l{}, hist_r{};
                for (size_t c = 0; c < cuts.size(); ++c) {
                    auto s = hrtf_state(rate);
                    std::vector<int32_t> ol, orr, ol2, orr2;
                    run_calls(*s, azim, l1, r1, {40}, ol, orr);
                    run_calls(*s, azim, l2, r2, cuts[c], ol2, orr2);
                    ol.insert(ol.end(), ol2.begin(), ol2.end());
                    orr.insert(orr.end(), orr2.begin(), orr2.end());
                    EXPECT_EQ(ol, rl) << "cut " << c;
                    EXPECT_EQ(orr, rr) << "cut " << c;
                    for (size_t i = 0; i < ol.size(); ++i) {
                        EXPECT_EQ(ol[i] & 1, 0);
                        EXPECT_EQ(orr[i] & 1, 0);
                    }
                    const int kl = 2 * (azim - 1);
                    if (c == 0) {
                        std::copy_n(s->ch[kl].begin(), HIST_LEN, hist_l.begin());
                        std::copy_n(s->ch[kl + 1].begin(), HIST_LEN, hist_r.begin());
                        // The history holds the shuffled input, except that at
                        // 48000 Hz the last 6 frames are still plain.
                        const int b0 = rate == 48000 ? 62 : 68;
                        for (int w = 0; w < HIST_LEN; ++w) {
                            const size_t m = static_cast<size_t>(80 - HIST_LEN + w);
                            EXPECT_EQ(hist_l[w], w < b0 ? test::wrap32(int64_t{l[m]} + r[m]) : l[m]) << "word " << w;
                            EXPECT_EQ(hist_r[w], w < b0 ? test::wrap32(int64_t{l[m]} - r[m]) : r[m]) << "word " << w;
                        }
                    } else {
                        EXPECT_TRUE(std::equal(hist_l.begin(), hist_l.end(), s->ch[kl].begin())) << "cut " << c;
                        EXPECT_TRUE(std::equal(hist_r.begin(), hist_r.end(), s->ch[kl + 1].begin())) << "cut " << c;
                    }
                }
            }
        }
    }
}

TEST(HrtfProcess, ZeroFramesChangesNothing) {
    for (int rate : {44100, 48000}) {
        auto s = hrtf_state(rate);
        for (int k = 0; k < kNumChBuf; ++k)
            for (int w = 0; w < kChBufWords; ++w) s->ch[k][w] = k * 100000 + w;
        const auto before = s->ch;
        int32_t out[4] = {1, 2, 3, 4};
        EXPECT_EQ(hrtf_process(&s->st, out, 1, 0), 0);
        EXPECT_EQ(hrtf_process(&s->st, out, 2, 0), 0);
        EXPECT_EQ(s->ch, before) << rate;
        EXPECT_EQ(out[0], 1);
        EXPECT_EQ(out[3], 4);
    }
}

TEST(HrtfProcess, ShortBlockMovesHistoryDown) {
    auto s = hrtf_state(44100);
    for (int w = 0; w < HIST_LEN; ++w) s->ch[0][w] = 1000 + w, s->ch[1][w] = 2000 + w;
    std::vector<int32_t> out(20);
    ASSERT_EQ(hrtf_process(&s->st, out.data(), 1, 10), 0);
    for (int w = 0; w < 58; ++w) {
        EXPECT_EQ(s->ch[0][w], 1000 + w + 10) << w;
        EXPECT_EQ(s->ch[1][w], 2000 + w + 10) << w;
    }
    for (int i = 0; i < 10; ++i) {  // the 10 new, shuffled frames (input was zero)
        EXPECT_EQ(s->ch[0][58 + i], 0) << i;
        EXPECT_EQ(s->ch[1][58 + i], 0) << i;
    }
}

TEST(HrtfProcess, WrongAzimPrintsAndChangesNothing) {
    for (int32_t azim : {0, 3, -1, INT32_MIN}) {
        auto s = hrtf_state(44100);
        for (int k = 0; k < kNumChBuf; ++k)
            for (int w = 0; w < kChBufWords; ++w) s->ch[k][w] = k * 7 + w;
        const auto before = s->ch;
        std::vector<int32_t> out(64, -5);
        testing::internal::CaptureStdout();
        const int32_t rc = hrtf_process(&s->st, out.data(), azim, 32);
        const std::string printed = testing::internal::GetCapturedStdout();
        EXPECT_EQ(rc, 1);
        EXPECT_EQ(printed, "[hrtf_process]: wrong azim input " + std::to_string(azim) + " !\n");
        EXPECT_EQ(s->ch, before);
        EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](int32_t v) { return v == -5; }));
    }
}

}  // namespace
}  // namespace ulo
