// Every instruction-set twin against its reference kernel, bit for bit: for
// each table this machine runs, each kernel on lengths 0 to 17, 31, 33, 255,
// 256 and 4096, with INT32_MIN, INT32_MAX, -1, values whose sums wrap and
// values at the edges of the 16-bit halves, every binaural coefficient array
// of both rates and extreme gains. Guard words after each output show that
// nothing past n is written.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "kernels/check_body.h"
#include "kernels/kernels.h"
#include "mode/coef_table.h"

namespace ulo {
namespace {

constexpr uint32_t kLengths[] = {0,  1,  2,  3,  4,  5,  6,  7,   8,   9,  10, 11,
                                 12, 13, 14, 15, 16, 17, 31, 33, 255, 256, 4096};
constexpr int16_t kGains[] = {0, 1, -1, 0x7fff, -32768, 23166, 16384, -12345};
constexpr int32_t kGuard = 0x5eed5eed;
// Words before the first frame that the binaural FIR may read (2 * (taps - 1)).
constexpr uint32_t kFirReach = 2 * 31;

// Values that stress the arithmetic: the 32-bit extremes, -1, the edges of
// the halves that the vector forms split the words into, and full-range
// random words, so that sums of products wrap.
std::vector<int32_t> words(uint32_t n, uint32_t seed) {
    static constexpr int32_t kEdges[] = {INT32_MIN, INT32_MAX, -1, 0, 1, 0x7fff8000, 0x7fffffff,
                                         static_cast<int32_t>(0x80008000u), 0x00008000, 0x00007fff,
                                         0x0000ffff, static_cast<int32_t>(0xffff8000u), 0x7fff, -0x800000,
                                         0x7fffff};
    std::mt19937 rng(seed);
    std::vector<int32_t> v(n);
    for (auto &x : v) {
        const uint32_t r = rng();
        if (r % 4 == 0)
            x = kEdges[(r >> 8) % std::size(kEdges)];
        else
            x = static_cast<int32_t>(rng());
    }
    return v;
}

// A buffer of n words followed by guard words.
std::vector<int32_t> guarded(uint32_t n) { return std::vector<int32_t>(n + 8, kGuard); }

void expect_same(const std::vector<int32_t> &ref, const std::vector<int32_t> &got, const std::string &what) {
    ASSERT_EQ(ref.size(), got.size()) << what;
    for (size_t i = 0; i < ref.size(); ++i)
        ASSERT_EQ(ref[i], got[i]) << what << ": first difference at word " << i;
}

// The binaural arrays of both rates and modes as the filter reads them
// (from the rate's skip on), and three extreme sets.
std::vector<std::vector<int16_t>> coefficient_sets() {
    std::vector<std::vector<int16_t>> sets;
    for (const coef_bank *b : {&kCoefBank44k, &kCoefBank48k}) {
        const int skip = b == &kCoefBank48k ? 3 : 0;
        for (int k = 0; k < 4; ++k) {
            sets.emplace_back(b->hrtf_mode1[k] + skip, b->hrtf_mode1[k] + skip + 32);
            sets.emplace_back(b->hrtf_mode0[k] + skip, b->hrtf_mode0[k] + skip + 32);
        }
    }
    sets.emplace_back(32, int16_t{-32768});
    sets.emplace_back(32, int16_t{32767});
    std::vector<int16_t> alt(32);
    for (int k = 0; k < 32; ++k) alt[k] = k % 2 ? int16_t{-32768} : int16_t{32767};
    sets.push_back(alt);
    // Full-range random coefficients, each tap its own, so that a twin
    // that takes a coefficient for the wrong tap cannot pass.
    std::mt19937 rng(34);
    for (int s = 0; s < 2; ++s) {
        std::vector<int16_t> any(32);
        for (auto &c : any) c = static_cast<int16_t>(rng() >> 16);
        sets.push_back(any);
    }
    return sets;
}

std::vector<const ulo_kernels *> twin_tables() {
    const ulo_kernels *list[8] = {};
    const int n = supported_kernel_tables(list, 8);
    return std::vector<const ulo_kernels *>(list + 1, list + n);
}

class Twin : public ::testing::TestWithParam<const ulo_kernels *> {
  protected:
    const ulo_kernels &t = *GetParam();
    const ulo_kernels &c = kernels_c;
};

TEST_P(Twin, Shuffle) {
    for (uint32_t n : kLengths) {
        auto l_ref = guarded(n), r_ref = guarded(n);
        const auto l = words(n, n), r = words(n, n + 1);
        std::copy(l.begin(), l.end(), l_ref.begin());
        std::copy(r.begin(), r.end(), r_ref.begin());
        auto l_got = l_ref, r_got = r_ref;
        c.shuffle(l_ref.data(), r_ref.data(), n);
        t.shuffle(l_got.data(), r_got.data(), n);
        expect_same(l_ref, l_got, "left, n " + std::to_string(n));
        expect_same(r_ref, r_got, "right, n " + std::to_string(n));
    }
}

// 24-bit working values at and inside their limits: the words the filter
// meets in the effect (a vector form may take a shorter path for them).
std::vector<int32_t> working_words(uint32_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<int32_t> v(n);
    for (auto &x : v) {
        const uint32_t r = rng();
        x = r % 8 == 0 ? (r & 16 ? 0x7fffff : -0x800000) : static_cast<int32_t>(r & 0xffffffu) - 0x800000;
    }
    return v;
}

// One input of the binaural filter: `history` words before the first
// frame of sum and diff, then n frames.
struct fir_input {
    std::string what;
    std::vector<int32_t> sum, diff;
    std::vector<int16_t> sc, dc;
    int32_t taps;
    uint32_t n;
    uint32_t history = kFirReach;
};

std::vector<fir_input> fir_inputs() {
    std::vector<fir_input> in;
    const auto sets = coefficient_sets();
    // Every coefficient set on every length, with full-range words and with
    // the 24-bit working values the filter meets in the effect (a vector
    // form may take a shorter path for them).
    for (uint32_t n : kLengths)
        for (bool working : {false, true}) {
            auto make = working ? working_words : words;
            const auto sum = make(kFirReach + n, 7 * n + 1), diff = make(kFirReach + n, 7 * n + 2);
            for (size_t k = 0; k < sets.size(); ++k)
                in.push_back({"set " + std::to_string(k) + ", n " + std::to_string(n) +
                                  (working ? ", working values" : ", full-range words"),
                              sum, diff, sets[k], sets[(k + 5) % sets.size()], 32, n});
        }
    // Coefficients whose low-half products, summed over the taps, reach the
    // 16-bit limit (even and odd taps each: 16384 + 16383) and one step past
    // it, with words whose low halves give the largest products of either
    // sign.
    {
        const uint32_t n = 70;
        std::vector<int32_t> sum(kFirReach + n), diff(kFirReach + n);
        std::mt19937 rng(23);
        for (size_t k = 0; k < sum.size(); ++k) {
            const uint32_t lo = k % 3 == 0 ? 0x7fffu : 0x8000u;
            sum[k] = static_cast<int32_t>((rng() & 0xffff0000u) | lo);
            diff[k] = static_cast<int32_t>((rng() & 0xffff0000u) | (lo ^ 0xffffu));
        }
        for (const int16_t second : {int16_t{-32766}, int16_t{-32768}, int16_t{32766}}) {
            std::vector<int16_t> cs(32, 0), ds(32, 0);
            cs[0] = cs[1] = -32768, cs[2] = cs[3] = second;
            ds[4] = ds[5] = second, ds[30] = ds[31] = -32768;
            in.push_back({"low halves at their limit, second coefficient " + std::to_string(second), sum, diff, cs,
                          ds, 32, n});
        }
    }
    // One word whose high half rounds past 0x7fff (0x7fff8000 and above)
    // among small ones, anywhere the taps reach, the oldest two words
    // included.
    {
        const uint32_t n = 24;
        for (const int32_t top : {0x7fff8000, 0x7fffffff})
            for (const uint32_t at : {0u, 1u, 2u, 3u, 31u, kFirReach - 1, kFirReach, kFirReach + n - 1}) {
                auto sum = working_words(kFirReach + n, at + 3), diff = working_words(kFirReach + n, at + 4);
                sum[at] = top;
                diff[at] = top;
                in.push_back({"word " + std::to_string(top) + " at " + std::to_string(at), sum, diff, sets[0],
                              sets[1], 32, n});
            }
    }
    // Tap counts other than the filter's 32, including odd ones.
    {
        const uint32_t n = 37, history = 2 * 63;
        const auto sum = words(history + n, 11), diff = words(history + n, 12);
        std::vector<int16_t> cs(64), ds(64);
        for (int k = 0; k < 64; ++k) cs[k] = sets[0][k % 32], ds[k] = static_cast<int16_t>(-sets[0][(k + 3) % 32]);
        for (int32_t taps : {0, 1, 2, 3, 8, 31, 64})
            in.push_back({"taps " + std::to_string(taps), sum, diff, cs, ds, taps, n, history});
    }
    return in;
}

TEST_P(Twin, ShufflerFir) {
    for (const fir_input &x : fir_inputs()) {
        auto l_ref = guarded(x.n), r_ref = guarded(x.n);
        auto l_got = l_ref, r_got = r_ref;
        c.shuffler_fir(l_ref.data(), r_ref.data(), x.sum.data() + x.history, x.diff.data() + x.history, x.sc.data(),
                       x.dc.data(), x.taps, x.n);
        t.shuffler_fir(l_got.data(), r_got.data(), x.sum.data() + x.history, x.diff.data() + x.history, x.sc.data(),
                       x.dc.data(), x.taps, x.n);
        expect_same(l_ref, l_got, "left, " + x.what);
        expect_same(r_ref, r_got, "right, " + x.what);
    }
}

// The fitting form, for every input of the filter's 32 taps whose arrays
// both pass the check (the shipped arrays, the sets at the limit and the
// random ones that happen to), against the reference.
TEST_P(Twin, ShufflerFirFitting) {
    size_t fitting = 0;
    for (const fir_input &x : fir_inputs()) {
        if (x.taps != 32 || !fir_low_sums_fit_c(x.sc.data(), 32) || !fir_low_sums_fit_c(x.dc.data(), 32)) continue;
        ++fitting;
        auto l_ref = guarded(x.n), r_ref = guarded(x.n);
        auto l_got = l_ref, r_got = r_ref;
        c.shuffler_fir(l_ref.data(), r_ref.data(), x.sum.data() + x.history, x.diff.data() + x.history, x.sc.data(),
                       x.dc.data(), x.taps, x.n);
        t.shuffler_fir_fitting(l_got.data(), r_got.data(), x.sum.data() + x.history, x.diff.data() + x.history,
                               x.sc.data(), x.dc.data(), x.taps, x.n);
        expect_same(l_ref, l_got, "left, " + x.what);
        expect_same(r_ref, r_got, "right, " + x.what);
    }
    EXPECT_GT(fitting, std::size(kLengths) * 2 * 8);
}

// The check at its limit: each parity's bound (|c| + 1) / 2 summed to
// 32767 fits, 32768 does not; the other parity's taps do not count.
TEST(FirLowSumsFit, AtItsLimitOnEitherParity) {
    struct Case {
        int16_t a, b;  // taps 0 and 2 (even) or 1 and 3 (odd)
        bool odd, fits;
    };
    const Case cases[] = {{-32768, -32766, false, true}, {-32768, -32768, false, false},
                          {-32768, 32766, false, true},  {32767, 32767, false, false},
                          {-32768, -32766, true, true},  {-32768, 32767, true, false},
                          {0, 0, false, true}};
    for (const Case &k : cases) {
        std::vector<int16_t> c(32, 0);
        c[k.odd ? 1 : 0] = k.a, c[k.odd ? 3 : 2] = k.b;
        // Taps of the other parity count towards their own sum only.
        for (int j = k.odd ? 4 : 5; j < 8; j += 2) c[j] = 1;
        EXPECT_EQ(fir_low_sums_fit_c(c.data(), 32), k.fits) << k.a << " " << k.b << (k.odd ? " odd" : " even");
    }
    std::vector<int16_t> full(32, -32768);
    EXPECT_FALSE(fir_low_sums_fit_c(full.data(), 32));
    EXPECT_TRUE(fir_low_sums_fit_c(full.data(), 1));
}

TEST_P(Twin, AmbienceLines) {
    for (uint32_t n : kLengths) {
        std::vector<std::vector<int32_t>> ref(4);
        for (int k = 0; k < 4; ++k) {
            ref[k] = guarded(n);
            const auto v = words(n, 40 * n + k);
            std::copy(v.begin(), v.end(), ref[k].begin());
        }
        auto got = ref;
        const auto p = words(n, 3 * n + 1), q = words(n, 3 * n + 2), tap = words(n, 3 * n + 3);
        c.ambience_lines(ref[0].data(), ref[1].data(), ref[2].data(), ref[3].data(), p.data(), q.data(),
                         tap.data(), n);
        t.ambience_lines(got[0].data(), got[1].data(), got[2].data(), got[3].data(), p.data(), q.data(),
                         tap.data(), n);
        for (int k = 0; k < 4; ++k) expect_same(ref[k], got[k], "line " + std::to_string(k) + ", n " + std::to_string(n));
        // The raw tap read from line 0 itself.
        c.ambience_lines(ref[0].data(), ref[1].data(), ref[2].data(), ref[3].data(), p.data(), q.data(),
                         ref[0].data(), n);
        t.ambience_lines(got[0].data(), got[1].data(), got[2].data(), got[3].data(), p.data(), q.data(),
                         got[0].data(), n);
        for (int k = 0; k < 4; ++k)
            expect_same(ref[k], got[k], "tap from line 0, line " + std::to_string(k) + ", n " + std::to_string(n));
    }
}

TEST_P(Twin, AmbienceMix) {
    for (uint32_t n : kLengths)
        for (int16_t dry : kGains)
            for (int16_t wet : {int16_t{0}, int16_t{-32768}, int16_t{0x7fff}, int16_t{9000}}) {
                auto l_ref = guarded(n), r_ref = guarded(n);
                const auto l = words(n, n + 5), r = words(n, n + 6), tap = words(n, n + 7);
                const auto p = words(n, n + 8), q = words(n, n + 9);
                std::copy(l.begin(), l.end(), l_ref.begin());
                std::copy(r.begin(), r.end(), r_ref.begin());
                const std::string what = "n " + std::to_string(n) + ", dry " + std::to_string(dry) +
                                         ", wet " + std::to_string(wet);
                auto l_got = l_ref, r_got = r_ref;
                c.ambience_mix(l_ref.data(), r_ref.data(), tap.data(), dry, wet, n);
                t.ambience_mix(l_got.data(), r_got.data(), tap.data(), dry, wet, n);
                expect_same(l_ref, l_got, "plain left, " + what);
                expect_same(r_ref, r_got, "plain right, " + what);
                std::copy(l.begin(), l.end(), l_ref.begin());
                std::copy(r.begin(), r.end(), r_ref.begin());
                l_got = l_ref, r_got = r_ref;
                c.ambience_mix_shelved(l_ref.data(), r_ref.data(), p.data(), q.data(), tap.data(), dry, wet, n);
                t.ambience_mix_shelved(l_got.data(), r_got.data(), p.data(), q.data(), tap.data(), dry, wet, n);
                expect_same(l_ref, l_got, "shelved left, " + what);
                expect_same(r_ref, r_got, "shelved right, " + what);
            }
}

// The recursive filters, alone and together, with histories carried in.
TEST_P(Twin, ShelfAndDamping) {
    const coef_bank *banks[] = {&kCoefBank44k, &kCoefBank48k};
    for (uint32_t n : kLengths)
        for (const coef_bank *b : banks)
            for (const int16_t *sc : {b->shelf_a, b->shelf_b}) {
                const auto x = words(n, n + 20), y = words(n, n + 21);
                const auto hist = words(8, n + 22);
                auto p_ref = guarded(n), q_ref = guarded(n), p_got = guarded(n), q_got = guarded(n);
                std::vector<int32_t> hl_ref(hist.begin(), hist.begin() + 4), hr_ref(hist.begin() + 4, hist.end());
                auto hl_got = hl_ref, hr_got = hr_ref;
                c.shelf_pair(p_ref.data(), q_ref.data(), x.data(), y.data(), hl_ref.data(), hr_ref.data(), sc, n);
                t.shelf_pair(p_got.data(), q_got.data(), x.data(), y.data(), hl_got.data(), hr_got.data(), sc, n);
                expect_same(p_ref, p_got, "shelf left, n " + std::to_string(n));
                expect_same(q_ref, q_got, "shelf right, n " + std::to_string(n));
                expect_same(hl_ref, hl_got, "shelf left history");
                expect_same(hr_ref, hr_got, "shelf right history");

                // In place, as the stage may call it, and from a separate input.
                auto g_ref = guarded(n);
                std::copy(x.begin(), x.end(), g_ref.begin());
                auto g_got = g_ref;
                std::vector<int32_t> dh_ref(hist.begin(), hist.begin() + 2);
                auto dh_got = dh_ref;
                c.damp(g_ref.data(), g_ref.data(), dh_ref.data(), b->damp, n);
                t.damp(g_got.data(), g_got.data(), dh_got.data(), b->damp, n);
                expect_same(g_ref, g_got, "damping in place, n " + std::to_string(n));
                expect_same(dh_ref, dh_got, "damping history");
                g_ref = guarded(n), g_got = guarded(n);
                c.damp(g_ref.data(), y.data(), dh_ref.data(), b->damp, n);
                t.damp(g_got.data(), y.data(), dh_got.data(), b->damp, n);
                expect_same(g_ref, g_got, "damping, n " + std::to_string(n));
                expect_same(dh_ref, dh_got, "damping history");

                g_ref = guarded(n), g_got = guarded(n);
                hl_ref.assign(hist.begin(), hist.begin() + 4), hr_ref.assign(hist.begin() + 4, hist.end());
                hl_got = hl_ref, hr_got = hr_ref;
                dh_ref.assign(hist.begin() + 6, hist.end()), dh_got = dh_ref;
                const auto taps = words(n, n + 23);
                c.shelf_damp(p_ref.data(), q_ref.data(), x.data(), y.data(), hl_ref.data(), hr_ref.data(), sc,
                             g_ref.data(), taps.data(), dh_ref.data(), b->damp, n);
                t.shelf_damp(p_got.data(), q_got.data(), x.data(), y.data(), hl_got.data(), hr_got.data(), sc,
                             g_got.data(), taps.data(), dh_got.data(), b->damp, n);
                expect_same(p_ref, p_got, "shelf and damping, left, n " + std::to_string(n));
                expect_same(q_ref, q_got, "shelf and damping, right, n " + std::to_string(n));
                expect_same(g_ref, g_got, "shelf and damping, tap, n " + std::to_string(n));
                expect_same(hl_ref, hl_got, "shelf and damping, left history");
                expect_same(hr_ref, hr_got, "shelf and damping, right history");
                expect_same(dh_ref, dh_got, "shelf and damping, damping history");
            }
}

// Both paths' filters in one call, for the three variants that have any,
// with histories carried in and the damped taps once written over the raw
// ones (as the stage may call it).
TEST_P(Twin, FiltersOfBothPaths) {
    struct variant {
        bool shelf, damp;
    };
    constexpr variant kVariants[] = {{true, true}, {true, false}, {false, true}};
    struct gain_set {
        const int16_t *shelf, *damp;
    };
    // The tables' sets, and sets whose recursion gains (c3, c4, d2) are
    // negative in some chains or at the ends of the range: a twin may take
    // a shorter way where they are not.
    static constexpr int16_t kShelfAny[2][5] = {{-32768, 32767, -32768, -32768, -32768},
                                                {12000, -7000, 300, -20000, 9000}};
    static constexpr int16_t kDampAny[2][3] = {{32767, -32768, -32768}, {9000, 2000, -12000}};
    std::vector<gain_set> sets;
    for (const coef_bank *b : {&kCoefBank44k, &kCoefBank48k})
        for (const int16_t *sc : {b->shelf_a, b->shelf_b}) sets.push_back({sc, b->damp});
    sets.push_back({kShelfAny[0], kDampAny[0]});
    sets.push_back({kShelfAny[1], kCoefBank48k.damp});
    sets.push_back({kCoefBank48k.shelf_a, kDampAny[1]});
    sets.push_back({kShelfAny[1], kDampAny[1]});
    for (uint32_t n : kLengths)
        for (const gain_set &set : sets)
            for (const variant v : kVariants)
                for (const bool in_place : {false, true}) {
                    struct side {
                        std::vector<int32_t> x, y, h, p, q, g, hl, hr, dh;
                    };
                    side ref[2], got[2];
                    for (uint32_t k = 0; k < 2; ++k) {
                        const uint32_t seed = 40 + 10 * k + n;
                        const auto hist = words(10, seed);
                        ref[k] = side{words(n, seed + 1), words(n, seed + 2), words(n, seed + 3),
                                      guarded(n), guarded(n), guarded(n),
                                      {hist.begin(), hist.begin() + 4}, {hist.begin() + 4, hist.begin() + 8},
                                      {hist.begin() + 8, hist.end()}};
                        if (in_place) ref[k].h.resize(n + 8, kGuard);
                        got[k] = ref[k];
                    }
                    const auto paths = [&](side *s, ambience_filter_path *f) {
                        for (int k = 0; k < 2; ++k)
                            f[k] = {s[k].p.data(),  s[k].q.data(),  s[k].x.data(),
                                    s[k].y.data(),  s[k].hl.data(), s[k].hr.data(),
                                    in_place ? s[k].h.data() : s[k].g.data(), s[k].h.data(), s[k].dh.data()};
                    };
                    ambience_filter_path fr[2], fg[2];
                    paths(ref, fr);
                    paths(got, fg);
                    const int16_t *c_set = v.shelf ? set.shelf : nullptr;
                    const int16_t *d_set = v.damp ? set.damp : nullptr;
                    c.ambience_filters(&fr[0], &fr[1], c_set, d_set, n);
                    t.ambience_filters(&fg[0], &fg[1], c_set, d_set, n);
                    for (int k = 0; k < 2; ++k) {
                        const std::string what = "path " + std::to_string(k) + ", n " + std::to_string(n) +
                                                 (v.shelf ? ", shelf" : "") + (v.damp ? ", damping" : "") +
                                                 (in_place ? ", in place" : "");
                        expect_same(ref[k].p, got[k].p, "left, " + what);
                        expect_same(ref[k].q, got[k].q, "right, " + what);
                        expect_same(ref[k].g, got[k].g, "tap, " + what);
                        expect_same(ref[k].h, got[k].h, "raw tap, " + what);
                        expect_same(ref[k].hl, got[k].hl, "left history, " + what);
                        expect_same(ref[k].hr, got[k].hr, "right history, " + what);
                        expect_same(ref[k].dh, got[k].dh, "damping history, " + what);
                    }
                }
}

TEST_P(Twin, MixStereo) {
    const stereo_mix_gains gains[] = {
        {0x7fff, 0x7fff, 0x7fff, 0, 29490, 0x7fff, 0},
        {0x7fff, 24000, 16767, 16000, 24823, 30000, 1},
        {-32768, -32768, -32768, -1, -32768, -32768, 1},
        {1, -1, 0, 0x7fff, 0x7fff, -1, 31},
    };
    for (uint32_t n : kLengths)
        for (const auto &g : gains) {
            std::vector<std::vector<int32_t>> planes(6);
            for (int k = 0; k < 6; ++k) planes[k] = words(n, 60 * n + k);
            const mix_planes m{planes[0].data(), planes[1].data(), planes[2].data(),
                               planes[3].data(), planes[4].data(), planes[5].data()};
            auto ref = guarded(2 * n), got = guarded(2 * n);
            c.mix_stereo(ref.data(), &m, &g, n);
            t.mix_stereo(got.data(), &m, &g, n);
            expect_same(ref, got, "n " + std::to_string(n) + ", shift " + std::to_string(g.shift));
        }
}

TEST_P(Twin, MixMultich) {
    for (uint32_t n : kLengths)
        for (bool lfe : {false, true})
            for (int16_t rear : {int16_t{0x7fff}, HALF_POWER_GAIN, int16_t{-32768}})
                for (int16_t post : {int16_t{0x7fff}, int16_t{-32768}, int16_t{1}}) {
                    std::vector<std::vector<int32_t>> planes(6);
                    for (int k = 0; k < 6; ++k) planes[k] = words(n, 70 * n + k);
                    const mix_planes m{planes[0].data(), planes[1].data(), planes[2].data(),
                                       planes[3].data(), planes[4].data(), lfe ? planes[5].data() : nullptr};
                    auto ref = guarded(2 * n), got = guarded(2 * n);
                    c.mix_multich(ref.data(), &m, rear, post, n);
                    t.mix_multich(got.data(), &m, rear, post, n);
                    expect_same(ref, got, "n " + std::to_string(n) + (lfe ? ", LFE" : ""));
                }
}

TEST_P(Twin, SplitStereo) {
    for (uint32_t n : kLengths)
        for (int32_t shift : {0, 1})
            for (int16_t g : kGains) {
                const auto in = words(2 * n, 80 * n + 1);
                std::vector<std::vector<int32_t>> ref(6, guarded(n));
                auto got = ref;
                int32_t *rp[6], *gp[6];
                for (int k = 0; k < 6; ++k) rp[k] = ref[k].data(), gp[k] = got[k].data();
                const auto opposite = static_cast<int16_t>(0x7fff - g);
                c.split_stereo(rp, in.data(), g, opposite, shift, n);
                t.split_stereo(gp, in.data(), g, opposite, shift, n);
                for (int k = 0; k < 6; ++k)
                    expect_same(ref[k], got[k], "plane " + std::to_string(k) + ", n " + std::to_string(n));
            }
}

// Every multichannel layout, with and without LFE, as the down-mix stages
// describe them; planes the layout does not write keep their guard words.
TEST_P(Twin, Downmix) {
    const downmix_layout layouts[] = {
        {4, -1, -1, 2, 3, -1, -1, 1}, {5, -1, 2, 3, 4, -1, -1, 1},   // quad
        {4, 2, -1, -1, -1, 3, 3, 1},  {5, 2, 3, -1, -1, 4, 4, 1},    // 4.0 surround
        {5, 2, -1, 3, 4, -1, -1, 1},  {6, 2, 3, 4, 5, -1, -1, 1},    // 5.1
        {6, 2, -1, 3, 4, 5, 5, -1},   {7, 2, 3, 4, 5, 6, 6, -1},     // 6.1
        {7, 2, -1, 3, 4, 5, 6, -1},   {8, 2, 3, 4, 5, 6, 7, -1},     // 7.1
    };
    for (const auto &l : layouts)
        for (uint32_t n : kLengths) {
            const auto in = words(static_cast<uint32_t>(l.stride) * n, 90 * n + static_cast<uint32_t>(l.stride));
            std::vector<std::vector<int32_t>> ref(6, guarded(n));
            auto got = ref;
            int32_t *rp[6], *gp[6];
            for (int k = 0; k < 6; ++k) rp[k] = ref[k].data(), gp[k] = got[k].data();
            c.downmix(rp, in.data(), &l, n);
            t.downmix(gp, in.data(), &l, n);
            for (int k = 0; k < 6; ++k)
                expect_same(ref[k], got[k], "stride " + std::to_string(l.stride) + ", plane " + std::to_string(k) +
                                                ", n " + std::to_string(n));
        }
}

std::string table_name(const ::testing::TestParamInfo<const ulo_kernels *> &info) {
    std::string s = info.param->name;
    for (auto &ch : s)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
    return s;
}

// Moves down within one array by every distance from 1 to past the count
// (the overlapping histories and delay lines, and apart), and copies
// between arrays; the words outside the destination stay.
TEST_P(Twin, MoveWords) {
    for (uint32_t count : {0u, 1u, 7u, 8u, 9u, 15u, 16u, 17u, 42u, 46u, 68u, 255u, 256u, 257u, 600u})
        for (uint32_t by : {1u, 2u, 3u, 4u, 7u, 8u, 9u, 16u, 63u, 64u, 65u, 300u, 700u}) {
            const auto init = words(count + by + 16, 31 * count + by);
            auto ref = init, got = init;
            // dst at word 8, src by words above it.
            c.move_words(ref.data() + 8, ref.data() + 8 + by, count);
            t.move_words(got.data() + 8, got.data() + 8 + by, count);
            expect_same(ref, got, "count " + std::to_string(count) + ", down by " + std::to_string(by));
            for (uint32_t i = 0; i < count; ++i)
                ASSERT_EQ(ref[8 + i], init[8 + by + i]) << "the reference's word " << i;
        }
    for (uint32_t count : kLengths) {
        const auto src = words(count, 5 * count + 3);
        auto ref = guarded(count), got = guarded(count);
        c.move_words(ref.data(), src.data(), count);
        t.move_words(got.data(), src.data(), count);
        expect_same(ref, got, "copy of " + std::to_string(count));
    }
}

INSTANTIATE_TEST_SUITE_P(Tables, Twin, ::testing::ValuesIn(twin_tables()), table_name);
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(Twin);

// The table the stages get is the fastest this machine runs, and every table
// lists the reference beside it first.
TEST(KernelTables, SelectionIsTheFastestSupported) {
    const ulo_kernels *list[8] = {};
    const int n = supported_kernel_tables(list, 8);
    ASSERT_GE(n, 1);
    EXPECT_EQ(list[0], &kernels_c);
    const ulo_kernels *chosen = select_kernels();
    ASSERT_NE(chosen, nullptr);
    // A checking build hands out a twin of the fastest table under its own name.
    EXPECT_EQ(std::string(chosen->name).rfind(list[n - 1]->name, 0), 0u) << chosen->name;
}

// A checking table passes what agrees with the reference through and stops
// the process at the first word that does not.
void off_by_one_shuffle(int32_t *left, int32_t *right, uint32_t n) {
    shuffle_c(left, right, n);
    if (n > 3) left[3] = static_cast<int32_t>(static_cast<uint32_t>(left[3]) + 1u);
}
constexpr ulo_kernels kWrongShuffle = {
    .name = "wrong",
    .shuffle = off_by_one_shuffle,
    .shuffler_fir = shuffler_fir_c,
    .shuffler_fir_fitting = shuffler_fir_fitting_c,
    .ambience_lines = ambience_lines_c,
    .ambience_mix = ambience_mix_c,
    .ambience_mix_shelved = ambience_mix_shelved_c,
    .shelf_pair = shelf_pair_c,
    .damp = damp_c,
    .shelf_damp = shelf_damp_c,
    .ambience_filters = ambience_filters_c,
    .mix_stereo = mix_stereo_c,
    .mix_multich = mix_multich_c,
    .split_stereo = split_stereo_c,
    .downmix = downmix_c,
    .move_words = move_words_c,
};
constexpr ulo_kernels kCheckedWrong = check::checking_table<&kWrongShuffle>("wrong, checked");

TEST(KernelTablesDeathTest, CheckingTableAbortsOnTheFirstDifference) {
    std::vector<int32_t> l(10, 7), r(10, 5);
    kCheckedWrong.shuffle(l.data(), r.data(), 3);
    EXPECT_EQ(l[0], 12);
    EXPECT_EQ(r[2], 2);
    EXPECT_DEATH(kCheckedWrong.shuffle(l.data(), r.data(), 10),
                 "ULO_CHECK_SIMD: wrong shuffle differs from the reference at word 3");
}

}  // namespace
}  // namespace ulo
