// Ambience network: the impulse's round trips, ring-position wrap, the four
// variants against an exact 64-bit reference, block cutting, and which
// resources each path touches.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <memory>
#include <vector>

#include "dsp/ambience.h"
#include "unit/exact_ref.h"
#include "unit/state_fixture.h"

namespace ulo {
namespace {

using test::make_state;
using test::StateBuffers;

// Coefficient sets of the 44100 Hz and 48000 Hz banks.
constexpr int16_t kShelfA44[5] = {25962, -22922, 755, 16192, -484};
constexpr int16_t kShelfB48[5] = {24384, -9006, -5732, 16410, -1811};
constexpr int16_t kDamp44[3] = {9918, 1769, 21079};
constexpr int16_t kDamp48[3] = {17858, 2949, 11927};

struct Variant {
    const char *name;
    ambience_stage_fn fn;
    bool shelf;
    bool damp;
};

const Variant kVariants[] = {
    {"plain", ambience_plain, false, false},
    {"damped", ambience_damped, false, true},
    {"shelved", ambience_shelved, true, false},
    {"shelved_damped", ambience_shelved_damped, true, true},
};

// Small deterministic generator of working-format samples.
struct Lcg {
    uint32_t s;
    int32_t next24() {
        s = s * 1664525u + 1013904223u;
        return static_cast<int32_t>(s >> 8) - (1 << 23);
    }
};

// Everything the network may write, for before/after comparisons. (Copying
// StateBuffers itself would copy the pointers to the original's buffers.)
struct Snapshot {
    std::array<std::array<int32_t, kChBufWords>, kNumChBuf> ch;
    std::array<std::array<int32_t, kRingWords>, kNumRingBuf> ring;
    std::array<std::array<int32_t, kBqStateWords>, kNumBqState> bq;
    std::array<int32_t, 4> damp;
    std::array<int32_t, 2> pos;
};

std::unique_ptr<Snapshot> snapshot(const StateBuffers &b) {
    auto s = std::make_unique<Snapshot>();
    s->ch = b.ch;
    s->ring = b.ring;
    s->bq = b.bq;
    for (int k = 0; k < 4; ++k) s->damp[k] = b.st.damp_state[k];
    for (int k = 0; k < 2; ++k) s->pos[k] = b.st.ring_pos[k];
    return s;
}

void configure(StateBuffers &b, int32_t ring_mask, const int16_t *shelf, const int16_t *damp) {
    b.st.ring_mask = ring_mask;
    b.st.ring_len = 1;  // no ring's length: nothing may wrap with it
    b.st.bq_coef = shelf;
    b.st.damp_coef = damp;
    b.st.dry_gain[0] = 0x7fff - 0x3000;
    b.st.wet_gain[0] = 0x1800;
    b.st.dry_gain[1] = 0x7fff - 0x5000;
    b.st.wet_gain[1] = 0x2800;
}

// ---------------------------------------------------------------------------
// An exact reference, written from the network's definition as four delay
// lines of N frames rather than as rings: what a line takes in at frame n
// comes out of it at frame n + N, and before frame N the zeroed line gives
// zero. 64-bit arithmetic, floors by explicit division; working-format
// inputs never reach the 32-bit wrap.

using test::floor_div;
using test::rq15;
int64_t half(int64_t v) { return floor_div(v, 2); }
int64_t quarter(int64_t v) { return floor_div(v, 4); }

struct RefPath {
    size_t n_len;                 // N
    std::vector<int64_t> fed[4];  // what each line took in, frame by frame
    int64_t t1 = 0, g1 = 0;
    int64_t sl[4] = {}, sr[4] = {};  // x1 x2 y1 y2

    explicit RefPath(size_t n) : n_len(n) {}

    int64_t out_of(int k, size_t n) const { return n >= n_len ? fed[k][n - n_len] : 0; }

    static int64_t shelf(int64_t *h, const int16_t *c, int64_t x) {
        const int64_t y = rq15(x, c[0]) + rq15(h[0], c[1]) + rq15(h[1], c[2]) + rq15(h[2], c[3]) +
                          rq15(h[3], c[4]);
        h[1] = h[0];
        h[0] = x;
        h[3] = h[2];
        h[2] = y;
        return y;
    }

    void run(const Variant &v, std::vector<int64_t> &l, std::vector<int64_t> &r, const int16_t *c,
             const int16_t *d, int16_t wet, int16_t dry) {
        for (size_t j = 0; j < l.size(); ++j) {
            const int64_t x = l[j], y = r[j];
            const int64_t p = v.shelf ? shelf(sl, c, x) : x;
            const int64_t q = v.shelf ? shelf(sr, c, y) : y;
            const size_t n = fed[0].size();
            const int64_t h = out_of(0, n);
            int64_t t = h;
            if (v.damp) {
                t = rq15(h, d[0]) + rq15(t1, d[1]) + rq15(g1, d[2]);
                t1 = h;
                g1 = t;
            }
            fed[0].push_back(p + q + half(out_of(1, n)));
            fed[1].push_back(p - q + half(out_of(2, n)));
            fed[2].push_back(q - p + half(out_of(3, n)));
            fed[3].push_back(quarter(t) - p - q);
            if (v.shelf) {
                l[j] = rq15(x, dry) + rq15(t + half(x - p), wet);
                r[j] = rq15(y, dry) + rq15(half(y - q) - t, wet);
            } else {
                l[j] = rq15(x, dry) + rq15(t, wet);
                r[j] = rq15(y, dry) - rq15(t, wet);
            }
        }
    }

    // Line k's ring after the stream, with frame 0 written at word start:
    // each word holds the last value taken in at a frame n with
    // (start + n) % N equal to it, or zero.
    std::vector<int64_t> ring_words(int k, size_t start) const {
        std::vector<int64_t> w(n_len, 0);
        for (size_t n = 0; n < fed[k].size(); ++n) w[(start + n) % n_len] = fed[k][n];
        return w;
    }
};

// ---------------------------------------------------------------------------

TEST(AmbienceTest, ImpulseRoundTripsKeepMinusOneCirculating) {
    constexpr int32_t kN = 512;
    constexpr int kTrips = 40;
    auto b = make_state();
    b->st.ring_mask = kN - 1;
    b->st.dry_gain[0] = 0x7fff;
    b->st.wet_gain[0] = 0x4000;

    // Taps at frames N, 2N, ...; after the first twelve, 0, 0, -1, -1 forever.
    std::vector<int32_t> taps = {4096, 2048, -1024, -512, 128, 64, -32, -16, 4, 2, -1, -1};
    while (taps.size() < kTrips) {
        for (int32_t t : {0, 0, -1, -1}) taps.push_back(t);
    }

    int32_t frame = 0;
    b->frame(0, 0) = 4096;
    const int32_t total = kN * (kTrips + 1);
    while (frame < total) {
        const int32_t n = std::min<int32_t>(MAX_FRAMES, total - frame);
        // Silence after the impulse; the block area holds last block's outputs.
        for (int32_t j = 0; j < n; ++j) {
            if (frame + j > 0) {
                b->frame(0, j) = 0;
                b->frame(1, j) = 0;
            }
        }
        ambience_plain(&b->st, 0, n);
        for (int32_t j = 0; j < n; ++j) {
            const int32_t f = frame + j;
            const int32_t tap = (f % kN == 0 && f > 0) ? taps[static_cast<size_t>(f / kN - 1)] : 0;
            // wet = one half: w = floor(tap / 2).
            const int32_t w = tap >= 0 ? tap / 2 : -((-tap + 1) / 2);
            const int32_t dry_l = f == 0 ? 4095 : 0;
            ASSERT_EQ(b->frame(0, j), dry_l + w) << "frame " << f;
            ASSERT_EQ(b->frame(1, j), -w) << "frame " << f;
        }
        frame += n;
    }
    // The worked outputs, from one call over N + 1 frames.
    auto c = make_state();
    c->st.ring_mask = kN - 1;
    c->st.dry_gain[0] = 0x7fff;
    c->st.wet_gain[0] = 0x4000;
    c->frame(0, 0) = 4096;
    ambience_plain(&c->st, 0, kN + 1);
    EXPECT_EQ(c->frame(0, 0), 4095);
    EXPECT_EQ(c->frame(0, kN), 2048);
    EXPECT_EQ(c->frame(1, kN), -2048);
}

TEST(AmbienceTest, RingPositionWrapsWithTheMask) {
    for (const Variant &v : kVariants) {
        SCOPED_TRACE(v.name);
        auto b = make_state();
        configure(*b, 511, kShelfA44, kDamp44);
        b->st.dry_gain[0] = 0;
        b->st.wet_gain[0] = 0;
        b->ring[0][512] = 0x1234;  // beyond the mask: never used
        b->st.ring_pos[0] = 500;
        for (int j = 0; j < 12; ++j) b->frame(0, j) = 1000 * (j + 1);
        v.fn(&b->st, 0, 12);
        EXPECT_EQ(b->st.ring_pos[0], 512);
        // Line 0 receives p + q + (line1 >> 1); find the frames by where
        // their (nonzero) inputs landed.
        for (int i = 0; i < 500; ++i) ASSERT_EQ(b->ring[0][i], 0) << i;
        for (int j = 0; j < 12; ++j) EXPECT_NE(b->ring[0][500 + j], 0) << j;
        EXPECT_EQ(b->ring[0][512], 0x1234);

        b->frame(0, 0) = 5000;
        v.fn(&b->st, 0, 1);
        EXPECT_EQ(b->st.ring_pos[0], 1);
        EXPECT_NE(b->ring[0][0], 0);
        EXPECT_EQ(b->ring[0][1], 0);
    }
}

TEST(AmbienceTest, PlainRingWritesAtTheWrappedIndex) {
    // ring_pos left at N by one mask, or large after a mode change to a
    // smaller ring: only its masked value counts.
    struct Case {
        int32_t pos, mask, index;
    };
    const Case cases[] = {{512, 511, 0}, {2048, 511, 0}, {1500, 511, 476}, {1500, 1023, 476}, {2047, 2047, 2047}};
    for (const Case &c : cases) {
        auto b = make_state();
        b->st.ring_mask = c.mask;
        b->st.ring_pos[0] = c.pos;
        b->frame(0, 0) = 7;
        b->frame(1, 0) = 3;
        ambience_plain(&b->st, 0, 1);
        EXPECT_EQ(b->ring[0][static_cast<size_t>(c.index)], 10) << c.pos;
        EXPECT_EQ(b->ring[1][static_cast<size_t>(c.index)], 4) << c.pos;
        EXPECT_EQ(b->ring[2][static_cast<size_t>(c.index)], -4) << c.pos;
        EXPECT_EQ(b->ring[3][static_cast<size_t>(c.index)], -10) << c.pos;
        EXPECT_EQ(b->st.ring_pos[0], c.index + 1);
    }
}

struct RefCase {
    int32_t mask;
    const int16_t *shelf;
    const int16_t *damp;
    int32_t frames;
};

TEST(AmbienceTest, EveryVariantMatchesAnExactReference) {
    const RefCase cases[] = {
        {511, kShelfA44, kDamp44, 2600},   // five round trips of the shortest ring
        {1023, kShelfB48, kDamp48, 3000},
    };
    for (const RefCase &rc : cases) {
        for (const Variant &v : kVariants) {
            for (int32_t path : {0, 1}) {
                SCOPED_TRACE(std::string(v.name) + " path " + std::to_string(path) + " mask " +
                             std::to_string(rc.mask));
                auto b = make_state();
                configure(*b, rc.mask, rc.shelf, rc.damp);
                b->st.ring_pos[path] = 300;
                Lcg g{static_cast<uint32_t>(rc.mask * 7 + path)};
                const int lb = 2 * path, rb = 2 * path + 1;
                std::vector<int64_t> l(static_cast<size_t>(rc.frames)), r(l.size());
                for (int32_t j = 0; j < rc.frames; ++j) {
                    // Bursts of signal and silence so that the echoes show.
                    const bool on = (j / 200) % 3 == 0;
                    b->frame(lb, j) = on ? g.next24() : 0;
                    b->frame(rb, j) = on ? g.next24() : 0;
                    l[static_cast<size_t>(j)] = b->frame(lb, j);
                    r[static_cast<size_t>(j)] = b->frame(rb, j);
                }
                const size_t n_len = static_cast<size_t>(rc.mask) + 1;
                RefPath ref(n_len);
                ref.run(v, l, r, rc.shelf, rc.damp, b->st.wet_gain[path], b->st.dry_gain[path]);

                EXPECT_EQ(v.fn(&b->st, path, rc.frames), 0);

                for (int32_t j = 0; j < rc.frames; ++j) {
                    ASSERT_EQ(b->frame(lb, j), l[static_cast<size_t>(j)]) << "left frame " << j;
                    ASSERT_EQ(b->frame(rb, j), r[static_cast<size_t>(j)]) << "right frame " << j;
                }
                for (int k = 0; k < 4; ++k) {
                    const std::vector<int64_t> want = ref.ring_words(k, 300);
                    for (size_t i = 0; i < n_len; ++i)
                        ASSERT_EQ(b->ring[static_cast<size_t>(4 * path + k)][i], want[i])
                            << "line " << k << " word " << i;
                }
                // The word after the last one written, counted 1 to N.
                const size_t after = (300 + static_cast<size_t>(rc.frames)) % n_len;
                EXPECT_EQ(b->st.ring_pos[path], static_cast<int32_t>(after == 0 ? n_len : after));
                if (v.damp) {
                    EXPECT_EQ(b->st.damp_state[2 * path], ref.t1);
                    EXPECT_EQ(b->st.damp_state[2 * path + 1], ref.g1);
                }
                if (v.shelf) {
                    for (int k = 0; k < 4; ++k) {
                        EXPECT_EQ(b->bq[static_cast<size_t>(2 * path)][static_cast<size_t>(k)], ref.sl[k]);
                        EXPECT_EQ(b->bq[static_cast<size_t>(2 * path + 1)][static_cast<size_t>(k)], ref.sr[k]);
                    }
                }
            }
        }
    }
}

TEST(AmbienceTest, WetGainZeroLeavesTheScaledDrySignal) {
    for (const Variant &v : kVariants) {
        SCOPED_TRACE(v.name);
        auto b = make_state();
        configure(*b, 511, kShelfA44, kDamp44);
        b->st.wet_gain[0] = 0;
        b->st.dry_gain[0] = 20000;
        Lcg g{5};
        for (auto &w : b->ring[0]) w = g.next24();  // a tap is there, but not heard
        std::vector<int32_t> x(40), y(40);
        for (int j = 0; j < 40; ++j) {
            x[static_cast<size_t>(j)] = b->frame(0, j) = g.next24();
            y[static_cast<size_t>(j)] = b->frame(1, j) = g.next24();
        }
        v.fn(&b->st, 0, 40);
        for (int j = 0; j < 40; ++j) {
            EXPECT_EQ(b->frame(0, j), rq15(x[static_cast<size_t>(j)], 20000));
            EXPECT_EQ(b->frame(1, j), rq15(y[static_cast<size_t>(j)], 20000));
        }
        EXPECT_EQ(b->st.ring_pos[0], 40);
    }
}

// Fills every resource of both paths with noise.
void scramble(StateBuffers &b, uint32_t seed) {
    Lcg g{seed};
    for (auto &c : b.ch)
        for (auto &w : c) w = g.next24();
    for (auto &c : b.ring)
        for (auto &w : c) w = g.next24() >> 2;
    for (auto &c : b.bq)
        for (auto &w : c) w = g.next24();
    for (auto &w : b.st.damp_state) w = g.next24();
    b.st.ring_pos[0] = 17;
    b.st.ring_pos[1] = 400;
}

TEST(AmbienceTest, CuttingTheBlockGivesTheSameResult) {
    const std::vector<std::vector<int32_t>> cuts = {{1, 12, 0, 17}, {0, 30}, {29, 1}, {1, 1, 1, 27}};
    Lcg g{1234};
    std::vector<int32_t> in_l(30), in_r(30);
    for (int j = 0; j < 30; ++j) {
        in_l[static_cast<size_t>(j)] = g.next24();
        in_r[static_cast<size_t>(j)] = g.next24();
    }
    for (const Variant &v : kVariants) {
        for (int32_t path : {0, 1}) {
            for (const auto &cut : cuts) {
                SCOPED_TRACE(std::string(v.name) + " path " + std::to_string(path) + " cut " +
                             std::to_string(cut[0]) + "," + std::to_string(cut[1]));
                auto whole = make_state();
                auto parts = make_state();
                for (auto *s : {whole.get(), parts.get()}) {
                    scramble(*s, 99);
                    configure(*s, 511, kShelfA44, kDamp44);
                    s->st.ring_pos[1] = 500;  // path 1 wraps within the 30 frames
                }
                const int lb = 2 * path, rb = 2 * path + 1;
                for (int j = 0; j < 30; ++j) {
                    whole->frame(lb, j) = in_l[static_cast<size_t>(j)];
                    whole->frame(rb, j) = in_r[static_cast<size_t>(j)];
                }
                v.fn(&whole->st, path, 30);

                // Each part is a block of its own, starting at frame 0.
                int32_t done = 0;
                for (int32_t n : cut) {
                    for (int32_t j = 0; j < n; ++j) {
                        parts->frame(lb, j) = in_l[static_cast<size_t>(done + j)];
                        parts->frame(rb, j) = in_r[static_cast<size_t>(done + j)];
                    }
                    v.fn(&parts->st, path, n);
                    for (int32_t j = 0; j < n; ++j) {
                        ASSERT_EQ(parts->frame(lb, j), whole->frame(lb, done + j)) << "frame " << done + j;
                        ASSERT_EQ(parts->frame(rb, j), whole->frame(rb, done + j)) << "frame " << done + j;
                    }
                    done += n;
                }
                EXPECT_EQ(parts->ring, whole->ring);
                EXPECT_EQ(parts->bq, whole->bq);
                EXPECT_EQ(parts->st.ring_pos[path] & 511, whole->st.ring_pos[path] & 511);
                for (int k = 0; k < 4; ++k) EXPECT_EQ(parts->st.damp_state[k], whole->st.damp_state[k]);
            }
        }
    }
}

TEST(AmbienceTest, EachPathTouchesOnlyItsOwnResources) {
    for (const Variant &v : kVariants) {
        for (int32_t path : {0, 1, 7}) {  // any nonzero path is path 1
            SCOPED_TRACE(std::string(v.name) + " path " + std::to_string(path));
            auto b = make_state();
            scramble(*b, 42);
            configure(*b, 1023, kShelfB48, kDamp48);
            const auto before = snapshot(*b);
            v.fn(&b->st, path, 64);
            const auto after = snapshot(*b);
            const int mine = path != 0 ? 1 : 0;
            const int other = 1 - mine;
            // The other path's buffers, lines, position and histories.
            for (int k : {2 * other, 2 * other + 1}) EXPECT_EQ(after->ch[k], before->ch[k]) << "ch " << k;
            for (int k = 4; k < 6; ++k) EXPECT_EQ(after->ch[k], before->ch[k]) << "ch " << k;
            for (int k = 4 * other; k < 4 * other + 4; ++k) EXPECT_EQ(after->ring[k], before->ring[k]) << "ring " << k;
            for (int k : {2 * other, 2 * other + 1}) EXPECT_EQ(after->bq[k], before->bq[k]) << "bq " << k;
            EXPECT_EQ(after->damp[2 * other], before->damp[2 * other]);
            EXPECT_EQ(after->damp[2 * other + 1], before->damp[2 * other + 1]);
            EXPECT_EQ(after->pos[other], before->pos[other]);
            // Own histories change only with the variant that runs them.
            for (int k : {2 * mine, 2 * mine + 1}) {
                if (v.shelf)
                    EXPECT_NE(after->bq[k], before->bq[k]) << "bq " << k;
                else
                    EXPECT_EQ(after->bq[k], before->bq[k]) << "bq " << k;
            }
            if (!v.damp) {
                EXPECT_EQ(after->damp[2 * mine], before->damp[2 * mine]);
                EXPECT_EQ(after->damp[2 * mine + 1], before->damp[2 * mine + 1]);
            }
            // Own buffers: only the block words of the 64 frames.
            for (int k : {2 * mine, 2 * mine + 1}) {
                for (int w = 0; w < HIST_LEN; ++w) ASSERT_EQ(after->ch[k][w], before->ch[k][w]);
                for (int w = HIST_LEN + 64; w < kChBufWords; ++w) ASSERT_EQ(after->ch[k][w], before->ch[k][w]);
            }
            // Own lines: only words up to the mask.
            for (int k = 4 * mine; k < 4 * mine + 4; ++k)
                for (int w = 1024; w < kRingWords; ++w) ASSERT_EQ(after->ring[k][w], before->ring[k][w]);
        }
    }
}

TEST(AmbienceTest, ZeroOrNegativeFramesChangeNothing) {
    for (const Variant &v : kVariants) {
        for (int32_t frames : {0, -5}) {
            SCOPED_TRACE(v.name);
            auto b = make_state();
            scramble(*b, 7);
            configure(*b, 511, kShelfA44, kDamp44);
            const auto before = snapshot(*b);
            EXPECT_EQ(v.fn(&b->st, 0, frames), 0);
            EXPECT_EQ(v.fn(&b->st, 1, frames), 0);
            const auto after = snapshot(*b);
            EXPECT_EQ(after->ch, before->ch);
            EXPECT_EQ(after->ring, before->ring);
            EXPECT_EQ(after->bq, before->bq);
            EXPECT_EQ(after->damp, before->damp);
            EXPECT_EQ(after->pos, before->pos);
        }
    }
}

// The driver runs a network with recursive filters for both paths in one
// pass: every word it leaves must be what path 1 and then path 0 leave, over
// blocks that wrap each path's ring at a different frame, longer than a
// segment, and of 1 and 0 frames. The plain network and any other stage
// have no such pass.
TEST(AmbienceTest, BothPathsInOnePassMatchPathOneThenPathZero) {
    const int32_t blocks[] = {300, 1, 0, 17, 513, 64};
    for (const Variant &v : kVariants) {
        SCOPED_TRACE(v.name);
        const ambience_both_fn both = ambience_both_paths(v.fn);
        if (!v.shelf && !v.damp) {
            EXPECT_EQ(both, nullptr);
            continue;
        }
        ASSERT_NE(both, nullptr);
        for (const int32_t mask : {511, 2047}) {
            auto one = make_state();
            auto pass = make_state();
            for (auto *b : {one.get(), pass.get()}) {
                scramble(*b, 31);
                configure(*b, mask, kShelfB48, kDamp48);
                b->st.ring_pos[0] = 5;
                b->st.ring_pos[1] = 480;
            }
            Lcg g{77};
            for (const int32_t n : blocks) {
                for (int k = 0; k < 4; ++k)
                    for (int32_t j = 0; j < n; ++j) one->frame(k, j) = pass->frame(k, j) = g.next24();
                v.fn(&one->st, 1, n);
                v.fn(&one->st, 0, n);
                EXPECT_EQ(both(&pass->st, n), 0);
                const auto a = snapshot(*one), b = snapshot(*pass);
                ASSERT_EQ(a->ch, b->ch) << "after " << n << " frames, ring mask " << mask;
                ASSERT_EQ(a->ring, b->ring);
                ASSERT_EQ(a->bq, b->bq);
                ASSERT_EQ(a->damp, b->damp);
                ASSERT_EQ(a->pos, b->pos);
            }
        }
    }
    EXPECT_EQ(ambience_both_paths(nullptr), nullptr);
}

}  // namespace
}  // namespace ulo
