// x86_body.h - the x86 twins of the kernels, written once over a vector
// type V (128-bit SSE4.1 or 256-bit AVX2) that each instruction set's own
// file supplies. Included only by those files, each compiled with its own
// flags; everything here has internal linkage, so neither file's copy can
// stand in for the other's or for scalar code.
//
// V provides, on W lanes of 32 bits: load/store (unaligned), set1, add, sub,
// srai<N>, slli<N>, srli<N>, sra/sll by a run-time count, and_, min, max,
// madd16 (pmaddwd), mulhi16 (pmulhw), mulhu16 (pmulhuw), srli16<N>, add16, cmpgt, all_zero,
// mullo (pmulld), blend_odd16
// (the odd 16-bit halves from b), shift_in (the lanes one up, a scalar in
// lane 0), deinterleave and interleave of stereo pairs, load_frames8 (W
// frames of 8 words as 8 channel vectors), transpose (W vectors of W lanes).
//
// Exactness:
// - mul32x16_hi(x, c) for any x: x = hi * 65536 + lo with hi = x >> 16 and
//   lo = x & 0xffff, so floor(x * c / 65536) = hi * c + ((lo * c) >> 16), and
//   hi * c is pmaddwd of x with (0, c) (the low half times 0). Every part
//   fits 32 bits.
// - The binaural FIR takes its taps two at a time with pmaddwd. For frame i
//   and taps k, k + 1, one 32-bit lane holds the halves of x[i - 2k] and
//   x[i - 2k - 2]; with lo = ls + 65536 * b (ls the signed low half, b its
//   bit 15), floor(x * c / 65536) = hi * c + b * c + floor(ls * c / 65536),
//   the last term pmulhw's. pmaddwd sums the two taps' (hi + b) * c (or,
//   where hi + b does not fit 16 bits, hi * c and b * c apart), exactly or
//   wrapping like every sum here; pmaddwd with ones sums the two pmulhw
//   terms (each within +-16384).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "kernels/fixed.h"
#include "kernels/kernels.h"

namespace ulo {
namespace {
namespace x86 {

// A Q15 or Q16 gain prepared for mul32x16_hi.
template <class V>
struct gain {
    typename V::reg hi;   // (0, c) in each lane: pmaddwd picks the high half
    typename V::reg c32;  // c sign-extended
    gain() = default;
    explicit gain(int16_t c)
        : hi(V::set1(static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint16_t>(c)) << 16))),
          c32(V::set1(c)) {}
};

// floor(x * c / 65536) in every lane.
template <class V>
typename V::reg mulhi(typename V::reg x, const gain<V> &g) {
    const typename V::reg lo = V::and_(x, V::set1(0xffff));
    return V::add(V::madd16(x, g.hi), V::template srai<16>(V::mullo(lo, g.c32)));
}

// q15_mul in every lane: x doubled with wrap, then mulhi.
template <class V>
typename V::reg q15(typename V::reg x, const gain<V> &g) {
    return mulhi<V>(V::template slli<1>(x), g);
}

// A gain of the recursions, q15(y, c) = madd(2y, (0, c)) plus the low
// half's product floor(lo(2y) * c / 65536), in one of two forms:
// - for any c: lo(2y) = 2 * (y & 0x7fff), so pmulld with 2c (at most
//   32767 * 65536 in size) and a shift, without waiting for the doubling;
// - for c >= 0: pmulhuw of 2y with (c, 0), whose high half is 0.
template <class V>
struct rgain {
    typename V::reg hi;  // (0, c) in each lane
    typename V::reg c2;  // 2c
    typename V::reg lo;  // c, where it is >= 0
};

template <class V>
typename V::reg q15_hi(typename V::reg y2, const rgain<V> &g) {
    return V::madd16(y2, g.hi);
}
// y2 is y doubled (with wrap); kPos: every lane's gain is >= 0.
template <class V, bool kPos>
typename V::reg q15_lo(typename V::reg y, typename V::reg y2, const rgain<V> &g) {
    if constexpr (kPos)
        return V::mulhu16(y2, g.lo);
    else
        return V::template srai<16>(V::mullo(V::and_(y, V::set1(0x7fff)), g.c2));
}

template <class V>
typename V::reg sat24(typename V::reg x) {
    return V::min(V::max(x, V::set1(-0x800000)), V::set1(0x7fffff));
}

template <class V>
void shuffle(int32_t *left, int32_t *right, uint32_t n) {
    uint32_t i = 0;
    for (; i + V::W <= n; i += V::W) {
        const auto l = V::load(left + i);
        const auto r = V::load(right + i);
        V::store(left + i, V::add(l, r));
        V::store(right + i, V::sub(l, r));
    }
    if (i < n) shuffle_c(left + i, right + i, n - i);
}

// Frames per pass of the FIR: the pair tables of a pass live on the stack.
inline constexpr uint32_t kFirChunk = 256;
inline constexpr int32_t kFirMaxTaps = 64;

// The pair tables of one branch for words base .. base + len - 1, where word
// w pairs x[w] with x[w - 2]: hi halves plus low-half signs (hi + b, the
// rounded high half) and signed low halves. Returns whether hi + b
// overflows 16 bits for any word of the window (x at 0x7fff8000 or above).
template <class V>
bool fir_pairs(const int32_t *x, int32_t base, int32_t len, int32_t *phb, int32_t *pl) {
    constexpr int32_t w = static_cast<int32_t>(V::W);
    // The largest word of the window decides: hi + b overflows exactly for
    // words from 0x7fff8000 on. The words a vector reads as b are those it
    // reads as a, but for the window's first two.
    auto top = V::set1(INT32_MIN);
    int32_t u = 0;
    const auto pairs_at = [&](int32_t at) {
        const auto a = V::load(x + base + at);
        const auto b = V::load(x + base + at - 2);
        const auto l = V::blend_odd16(a, V::template slli<16>(b));
        const auto h = V::blend_odd16(V::template srli<16>(a), b);
        const auto s = V::template srli16<15>(l);
        top = V::max(top, a);
        V::store(phb + at, V::add16(h, s));
        V::store(pl + at, l);
    };
    if (len >= w) {
        top = V::set1(x[base - 2] > x[base - 1] ? x[base - 2] : x[base - 1]);
        for (; u + w <= len; u += w) pairs_at(u);
        // The last words again in one vector that ends at len (the tables
        // are only written here, so what it recomputes comes out the same).
        if (u < len) pairs_at(len - w);
        u = len;
    }
    bool any = !V::all_zero(V::cmpgt(top, V::set1(0x7fff7fff)));
    for (; u < len; ++u) {
        const auto a = static_cast<uint32_t>(x[base + u]);
        const auto b = static_cast<uint32_t>(x[base + u - 2]);
        const uint32_t h = (a >> 16) | (b & 0xffff0000u);
        const uint32_t s = ((a >> 15) & 1u) | (((b >> 15) & 1u) << 16);
        phb[u] = static_cast<int32_t>((((h & 0xffffu) + (s & 0xffffu)) & 0xffffu) |
                                      ((((h >> 16) + (s >> 16)) & 0xffffu) << 16));
        pl[u] = static_cast<int32_t>((a & 0xffffu) | (b << 16));
        any = any || ((h & 0xffffu) == 0x7fffu && (s & 1u) != 0) || ((h >> 16) == 0x7fffu && (s >> 16) != 0);
    }
    return any;
}

// The hi halves and the low-half signs apart, for a window where hi + b
// overflows.
template <class V>
void fir_pairs_split(const int32_t *x, int32_t base, int32_t len, int32_t *ph, int32_t *pb) {
    for (int32_t u = 0; u < len; ++u) {
        const auto a = static_cast<uint32_t>(x[base + u]);
        const auto b = static_cast<uint32_t>(x[base + u - 2]);
        ph[u] = static_cast<int32_t>((a >> 16) | (b & 0xffff0000u));
        pb[u] = static_cast<int32_t>(((a >> 15) & 1u) | (((b >> 15) & 1u) << 16));
    }
}

// Coefficients c[2m] and c[2m + 1] as one pmaddwd operand: c[2m] in the low
// half. On x86 (little-endian) that is the 32-bit word the two occupy.
inline int32_t coef_pair(const int16_t *c, int32_t m) {
    int32_t v;
    std::memcpy(&v, c + 2 * m, sizeof v);
    return v;
}

// K vectors of frames of one branch, where the pmulhw terms are summed in
// 16 bits (fir_low_sums_fit_c) and widened once: phb and pl at the pair of
// the first frame.
// kPairs, where not 0, is pairs known when compiled (the loop then unrolled).
template <class V, int K, int32_t kPairs = 0>
[[gnu::always_inline]] inline void fir_narrow(int32_t *out, const int32_t *phb, const int32_t *pl,
                                              const int16_t *cp, int32_t pairs) {
    if constexpr (kPairs != 0) pairs = kPairs;
    typename V::reg a[K], l[K];
    for (int k = 0; k < K; ++k) a[k] = V::set1(0), l[k] = V::set1(0);
    for (int32_t m = 0; m < pairs; ++m) {
        const auto c = V::set1(coef_pair(cp, m));
        for (int k = 0; k < K; ++k) {
            a[k] = V::add(a[k], V::madd16(V::load(phb - 4 * m + k * V::W), c));
            l[k] = V::add16(l[k], V::mulhi16(V::load(pl - 4 * m + k * V::W), c));
        }
        // The sums stay running sums in registers: without this the
        // compiler regroups them into a tree of products kept on the stack.
        for (int k = 0; k < K; ++k) asm("" : "+x"(a[k]), "+x"(l[k]));
    }
    const auto ones = V::set1(0x00010001);
    for (int k = 0; k < K; ++k) V::store(out + k * V::W, V::add(a[k], V::madd16(l[k], ones)));
}

// One branch over frames 0 .. n-1 (n a multiple of W, at most kFirChunk):
// sum over the tap pairs m of the pairs at word i - 4m.
template <class V>
[[gnu::always_inline]] inline void fir_branch(int32_t *acc_out, const int32_t *x, const int16_t *cp, int32_t pairs,
                                              bool narrow, uint32_t n) {
    alignas(32) int32_t phb[kFirChunk + 2 * kFirMaxTaps];
    alignas(32) int32_t pl[kFirChunk + 2 * kFirMaxTaps];
    alignas(32) int32_t ph[kFirChunk + 2 * kFirMaxTaps];
    alignas(32) int32_t pb[kFirChunk + 2 * kFirMaxTaps];
    // Words from -(4 pairs - 4) (the pair of the oldest two taps) to n - 1.
    const int32_t base = -(4 * pairs - 4);
    const int32_t len = static_cast<int32_t>(n) - base;
    const bool split = fir_pairs<V>(x, base, len, phb, pl);
    if (split) fir_pairs_split<V>(x, base, len, ph, pb);
    const auto ones = V::set1(0x00010001);
    uint32_t i = 0;
    if (!split && narrow && pairs == 16) {
        // 32 taps, as the filter runs at both rates.
        for (; i + 2 * V::W <= n; i += 2 * V::W)
            fir_narrow<V, 2, 16>(acc_out + i, phb + i - base, pl + i - base, cp, pairs);
        for (; i < n; i += V::W) fir_narrow<V, 1, 16>(acc_out + i, phb + i - base, pl + i - base, cp, pairs);
    } else if (!split && narrow) {
        for (; i + 2 * V::W <= n; i += 2 * V::W)
            fir_narrow<V, 2>(acc_out + i, phb + i - base, pl + i - base, cp, pairs);
        for (; i < n; i += V::W) fir_narrow<V, 1>(acc_out + i, phb + i - base, pl + i - base, cp, pairs);
    }
    if (!split) {
        // Two vectors of frames per pass share each coefficient load.
        for (; i + 2 * V::W <= n; i += 2 * V::W) {
            auto a0 = V::set1(0), b0 = V::set1(0), a1 = V::set1(0), b1 = V::set1(0);
            const int32_t u0 = static_cast<int32_t>(i) - base;
            for (int32_t m = 0; m < pairs; ++m) {
                const int32_t u = u0 - 4 * m;
                const auto c = V::set1(coef_pair(cp, m));
                a0 = V::add(a0, V::madd16(V::load(phb + u), c));
                b0 = V::add(b0, V::madd16(V::mulhi16(V::load(pl + u), c), ones));
                a1 = V::add(a1, V::madd16(V::load(phb + u + V::W), c));
                b1 = V::add(b1, V::madd16(V::mulhi16(V::load(pl + u + V::W), c), ones));
            }
            V::store(acc_out + i, V::add(a0, b0));
            V::store(acc_out + i + V::W, V::add(a1, b1));
        }
    }
    for (; i < n; i += V::W) {
        auto a = V::set1(0);
        auto b = V::set1(0);
        const int32_t u0 = static_cast<int32_t>(i) - base;
        if (!split) {
            for (int32_t m = 0; m < pairs; ++m) {
                const int32_t u = u0 - 4 * m;
                const auto c = V::set1(coef_pair(cp, m));
                a = V::add(a, V::madd16(V::load(phb + u), c));
                b = V::add(b, V::madd16(V::mulhi16(V::load(pl + u), c), ones));
            }
        } else {
            for (int32_t m = 0; m < pairs; ++m) {
                const int32_t u = u0 - 4 * m;
                const auto c = V::set1(coef_pair(cp, m));
                a = V::add(a, V::madd16(V::load(ph + u), c));
                a = V::add(a, V::madd16(V::load(pb + u), c));
                b = V::add(b, V::madd16(V::mulhi16(V::load(pl + u), c), ones));
            }
        }
        V::store(acc_out + i, V::add(a, b));
    }
}

// kFitting: the caller has found that both arrays' low-half sums fit
// (fir_low_sums_fit_c), so they are not checked here.
template <class V, bool kFitting = false>
void shuffler_fir(int32_t *out_l, int32_t *out_r, const int32_t *sum, const int32_t *diff,
                  const int16_t *sc, const int16_t *dc, int32_t taps, uint32_t n) {
    if (taps <= 0 || taps > kFirMaxTaps || taps % 2 != 0) {
        shuffler_fir_c(out_l, out_r, sum, diff, sc, dc, taps, n);
        return;
    }
    const int32_t pairs = taps / 2;
    // The pmulhw terms of a frame summed over the taps fit 16 bits in each
    // half of a lane (the even taps' in the low half, the odd taps' in the
    // high half) for any words where fir_low_sums_fit_c holds:
    // |floor(ls * c / 65536)| <= (|c| + 1) / 2.
    const bool narrow_s = kFitting || fir_low_sums_fit_c(sc, taps);
    const bool narrow_d = kFitting || fir_low_sums_fit_c(dc, taps);
    alignas(32) int32_t s[kFirChunk];
    alignas(32) int32_t d[kFirChunk];
    uint32_t i = 0;
    while (i + V::W <= n) {
        uint32_t len = n - i < kFirChunk ? n - i : kFirChunk;
        len -= len % V::W;
        fir_branch<V>(s, sum + i, sc, pairs, narrow_s, len);
        fir_branch<V>(d, diff + i, dc, pairs, narrow_d, len);
        for (uint32_t j = 0; j < len; j += V::W) {
            const auto sv = V::load(s + j);
            const auto dv = V::load(d + j);
            V::store(out_l + i + j, V::template slli<1>(V::sub(sv, dv)));
            V::store(out_r + i + j, V::template slli<1>(V::add(sv, dv)));
        }
        i += len;
    }
    if (i < n) shuffler_fir_c(out_l + i, out_r + i, sum + i, diff + i, sc, dc, taps, n - i);
}

// The recursive filters of the ambience network (the shelf sections of a
// pair and the tap's damping): the non-recursive part of each, a short FIR
// over the inputs, in vectors; then the recursions, one scalar step per
// frame, the shelves' two and the damping's one side by side (and those of
// the other path beside them, when both paths come in one call).
inline constexpr uint32_t kFilterChunk = 256;

// f[k] = q15(x[k], c0) + q15(x[k-1], c1) + q15(x[k-2], c2), with x[-1] = x1
// and x[-2] = x2 (c2 = 0 for a two-term filter).
// Inlined into the filters, which call it three times per chunk: the shelf
// pair shares its gains, and no call set-up is paid per short block.
// With kThree false the third term is left out (c2 = 0, x2 unused).
template <class V, bool kThree = true>
[[gnu::always_inline]] inline void fir3(int32_t *f, const int32_t *x, uint32_t n, int32_t x1, int32_t x2, int16_t c0, int16_t c1,
          int16_t c2) {
    const auto scalar = [&](uint32_t k) {
        const int32_t a = k == 0 ? x1 : x[k - 1];
        const int32_t b = k == 0 ? x2 : (k == 1 ? x1 : x[k - 2]);
        f[k] = add32(add32(q15_mul(x[k], c0), q15_mul(a, c1)), q15_mul(b, c2));
    };
    if (n < V::W) {
        for (uint32_t k = 0; k < n; ++k) scalar(k);
        return;
    }
    const gain<V> g0(c0), g1(c1), g2(c2);
    const auto sum3 = [&](int32_t *out, typename V::reg a, typename V::reg b, typename V::reg c) {
        if constexpr (kThree)
            V::store(out, V::add(V::add(q15<V>(a, g0), q15<V>(b, g1)), q15<V>(c, g2)));
        else
            V::store(out, V::add(q15<V>(a, g0), q15<V>(b, g1)));
    };
    const auto vec = [&](int32_t *out, const int32_t *at) {
        sum3(out, V::load(at), V::load(at - 1), V::load(at - 2));
    };
    // The first vector with the two history words shifted in at the front.
    const auto v0 = V::load(x);
    const auto v1 = V::shift_in(v0, x1);
    sum3(f, v0, v1, V::shift_in(v1, x2));
    uint32_t k = V::W;
    for (; k + V::W <= n; k += V::W) vec(f + k, x + k);
    if (k < n) {
        // The last frames again in one vector that ends at n: f is written,
        // not read, so the frames it recomputes come out the same.
        if (n - V::W >= 2)
            vec(f + n - V::W, x + n - V::W);
        else
            for (; k < n; ++k) scalar(k);
    }
}

// The filters of NP paths (each an ambience_filter_path). Every chain (the
// two shelves and the damping of each path) works in a row on the stack:
// two words of output history, then the chunk, where the FIR part is
// written and the recursion overwrites it with the output. The recursions
// run in the lanes of a vector, one chain per lane: W frames of W rows are
// transposed into one vector per frame, advanced frame by frame as
//   y = f + q15(y2, b) + q15(y1, a)
// with (a, b) = (c3, c4) in a shelf lane, (d2, 0) in a damping lane and
// (0, 0) in a spare lane, and transposed back. So the chains of both paths
// move in one dependency chain of vector steps instead of one each.
template <class V, bool kShelf, bool kDamp, int NP>
void filters(const ambience_filter_path *const *path, const int16_t *c, const int16_t *d, uint32_t n) {
    using reg = typename V::reg;
    constexpr uint32_t W = V::W;
    constexpr int kChains = NP * ((kShelf ? 2 : 0) + (kDamp ? 1 : 0));
    constexpr int kGroups = static_cast<int>((kChains + W - 1) / W);
    constexpr uint32_t kRow = 2 + kFilterChunk + W;
    // Rows: the shelves of every path first (left, right), then the dampings.
    alignas(32) int32_t row[kChains][kRow];
    // A spare lane (past the chains) reads zeros and is never stored.
    const auto in_lane = [&](uint32_t j, uint32_t at) {
        return j < static_cast<uint32_t>(kChains) ? V::load(row[j] + at) : V::set1(0);
    };
    const auto shelf_row = [&](int a, int side) { return row[2 * a + side]; };
    const auto damp_row = [&](int a) { return row[(kShelf ? 2 * NP : 0) + a]; };

    // The x histories and the damping's previous tap.
    int32_t x_hist[NP][4] = {};  // lx1, lx2, rx1, rx2
    int32_t t1[NP] = {};
    for (int a = 0; a < NP; ++a) {
        const ambience_filter_path &f = *path[a];
        if constexpr (kShelf) {
            x_hist[a][0] = f.hist_l[0], x_hist[a][1] = f.hist_l[1];
            x_hist[a][2] = f.hist_r[0], x_hist[a][3] = f.hist_r[1];
            shelf_row(a, 0)[0] = f.hist_l[3], shelf_row(a, 0)[1] = f.hist_l[2];
            shelf_row(a, 1)[0] = f.hist_r[3], shelf_row(a, 1)[1] = f.hist_r[2];
        }
        if constexpr (kDamp) {
            t1[a] = f.dhist[0];
            damp_row(a)[0] = 0, damp_row(a)[1] = f.dhist[1];
        }
    }
    // The lanes' gains, built in vectors from each lane's index: (c3, c4)
    // in the shelf lanes 0 .. 2 NP - 1, (d2, 0) in the damping lanes up to
    // kChains - 1, (0, 0) in the spare ones. The masked gains are disjoint,
    // so their sum is their union; hi is c << 16 (the low half zero).
    constexpr int32_t kShelfLanes = kShelf ? 2 * NP : 0;
    const int32_t a_shelf = kShelf ? c[3] : 0, b_shelf = kShelf ? c[4] : 0, a_damp = kDamp ? d[2] : 0;
    alignas(32) static constexpr int32_t kLaneIndex[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    static_assert(kGroups * W <= 16, "lane indices");
    rgain<V> ga[kGroups], gb[kGroups];
    for (int g = 0; g < kGroups; ++g) {
        const reg lane = V::load(kLaneIndex + g * W);
        const reg shelf = V::cmpgt(V::set1(kShelfLanes), lane);
        const reg damp = V::and_(V::cmpgt(V::set1(kChains), lane), V::cmpgt(lane, V::set1(kShelfLanes - 1)));
        ga[g].lo = V::add(V::and_(V::set1(a_shelf), shelf), V::and_(V::set1(a_damp), damp));
        gb[g].lo = V::and_(V::set1(b_shelf), shelf);
        ga[g].hi = V::template slli<16>(ga[g].lo), ga[g].c2 = V::add(ga[g].lo, ga[g].lo);
        gb[g].hi = V::template slli<16>(gb[g].lo), gb[g].c2 = V::add(gb[g].lo, gb[g].lo);
    }
    // Every lane's gain >= 0 (a spare lane's 0 is).
    const bool pos_a = a_shelf >= 0 && a_damp >= 0, pos_b = b_shelf >= 0;
    // Where each chain's outputs go.
    int32_t *out[kChains];
    for (int a = 0; a < NP; ++a) {
        if constexpr (kShelf) out[2 * a] = path[a]->p, out[2 * a + 1] = path[a]->q;
        if constexpr (kDamp) out[(kShelf ? 2 * NP : 0) + a] = path[a]->g;
    }

    for (uint32_t o = 0; o < n; o += kFilterChunk) {
        const uint32_t len = n - o < kFilterChunk ? n - o : kFilterChunk;
        const uint32_t padded = (len + W - 1) / W * W;
        for (int a = 0; a < NP; ++a) {
            const ambience_filter_path &f = *path[a];
            int32_t *const xh = x_hist[a];
            if constexpr (kShelf) {
                fir3<V>(shelf_row(a, 0) + 2, f.x + o, len, xh[0], xh[1], c[0], c[1], c[2]);
                fir3<V>(shelf_row(a, 1) + 2, f.y + o, len, xh[2], xh[3], c[0], c[1], c[2]);
                xh[1] = len >= 2 ? f.x[o + len - 2] : xh[0];
                xh[0] = f.x[o + len - 1];
                xh[3] = len >= 2 ? f.y[o + len - 2] : xh[2];
                xh[2] = f.y[o + len - 1];
            }
            if constexpr (kDamp) {
                fir3<V, false>(damp_row(a) + 2, f.h + o, len, t1[a], 0, d[0], d[1], 0);
                t1[a] = f.h[o + len - 1];
            }
        }
        // The frames past len up to a whole vector: zero inputs whose
        // outputs are never used (the recursion only runs forward).
        for (int j = 0; j < kChains; ++j)
            for (uint32_t k = len; k < padded; ++k) row[j][2 + k] = 0;

        // The last two outputs of each lane.
        reg y1[kGroups], y2[kGroups];
        for (int g = 0; g < kGroups; ++g) {
            alignas(32) int32_t a1[W], a2[W];
            for (uint32_t j = 0; j < W; ++j) {
                const bool chain = g * W + j < static_cast<uint32_t>(kChains);
                a1[j] = chain ? row[g * W + j][1] : 0, a2[j] = chain ? row[g * W + j][0] : 0;
            }
            y1[g] = V::load(a1), y2[g] = V::load(a2);
        }
        // The recursion over the chunk, each low half in the form its gains
        // allow.
        const auto recurse = [&]<bool kPosA, bool kPosB>() {
            for (uint32_t k = 0; k < padded; k += W) {
                reg v[kGroups][W];
                for (int g = 0; g < kGroups; ++g) {
                    for (uint32_t j = 0; j < W; ++j) v[g][j] = in_lane(g * W + j, 2 + k);
                    V::transpose(v[g]);
                }
                for (uint32_t t = 0; t < W; ++t)
                    for (int g = 0; g < kGroups; ++g) {
                        // The y1 term last: its low half is the longest way
                        // from one frame's output to the next.
                        const reg b2 = V::template slli<1>(y2[g]), a2 = V::template slli<1>(y1[g]);
                        const reg f = V::add(V::add(v[g][t], q15_hi<V>(b2, gb[g])), q15_lo<V, kPosB>(y2[g], b2, gb[g]));
                        const reg y = V::add(V::add(f, q15_hi<V>(a2, ga[g])), q15_lo<V, kPosA>(y1[g], a2, ga[g]));
                        y2[g] = y1[g], y1[g] = y, v[g][t] = y;
                    }
                for (int g = 0; g < kGroups; ++g) V::transpose(v[g]);
                // The outputs straight out; those of a last, partial vector
                // through the rows.
                if (k + W <= len) {
                    for (int j = 0; j < kChains; ++j) V::store(out[j] + o + k, v[j / W][j % W]);
                } else {
                    for (int j = 0; j < kChains; ++j) {
                        V::store(row[j] + 2 + k, v[j / W][j % W]);
                        for (uint32_t u = k; u < len; ++u) out[j][o + u] = row[j][2 + u];
                    }
                }
            }
        };
        if (pos_a && pos_b)
            recurse.template operator()<true, true>();
        else if (pos_a)
            recurse.template operator()<true, false>();
        else if (pos_b)
            recurse.template operator()<false, true>();
        else
            recurse.template operator()<false, false>();
        // The last two outputs of each row become its history.
        for (int j = 0; j < kChains; ++j) {
            row[j][0] = len >= 2 ? out[j][o + len - 2] : row[j][1];
            row[j][1] = out[j][o + len - 1];
        }
    }
    for (int a = 0; a < NP; ++a) {
        const ambience_filter_path &f = *path[a];
        if constexpr (kShelf) {
            f.hist_l[0] = x_hist[a][0], f.hist_l[1] = x_hist[a][1];
            f.hist_l[2] = shelf_row(a, 0)[1], f.hist_l[3] = shelf_row(a, 0)[0];
            f.hist_r[0] = x_hist[a][2], f.hist_r[1] = x_hist[a][3];
            f.hist_r[2] = shelf_row(a, 1)[1], f.hist_r[3] = shelf_row(a, 1)[0];
        }
        if constexpr (kDamp) f.dhist[0] = t1[a], f.dhist[1] = damp_row(a)[1];
    }
}

template <class V>
void shelf_pair(int32_t *p, int32_t *q, const int32_t *x, const int32_t *y, int32_t *hist_l,
                int32_t *hist_r, const int16_t *c, uint32_t n) {
    const ambience_filter_path f{p, q, x, y, hist_l, hist_r, nullptr, nullptr, nullptr};
    const ambience_filter_path *const one[] = {&f};
    filters<V, true, false, 1>(one, c, nullptr, n);
}

template <class V>
void damp(int32_t *g, const int32_t *h, int32_t *hist, const int16_t *d, uint32_t n) {
    const ambience_filter_path f{nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, g, h, hist};
    const ambience_filter_path *const one[] = {&f};
    filters<V, false, true, 1>(one, nullptr, d, n);
}

template <class V>
void shelf_damp(int32_t *p, int32_t *q, const int32_t *x, const int32_t *y, int32_t *hist_l,
                int32_t *hist_r, const int16_t *c, int32_t *g, const int32_t *h, int32_t *dhist,
                const int16_t *d, uint32_t n) {
    const ambience_filter_path f{p, q, x, y, hist_l, hist_r, g, h, dhist};
    const ambience_filter_path *const one[] = {&f};
    filters<V, true, true, 1>(one, c, d, n);
}

template <class V>
void ambience_filters(const ambience_filter_path *a, const ambience_filter_path *b, const int16_t *c,
                      const int16_t *d, uint32_t n) {
    const ambience_filter_path *const two[] = {a, b};
    if (c != nullptr && d != nullptr)
        filters<V, true, true, 2>(two, c, d, n);
    else if (c != nullptr)
        filters<V, true, false, 2>(two, c, nullptr, n);
    else if (d != nullptr)
        filters<V, false, true, 2>(two, nullptr, d, n);
}

template <class V>
void ambience_lines(int32_t *l0, int32_t *l1, int32_t *l2, int32_t *l3, const int32_t *p,
                    const int32_t *q, const int32_t *t, uint32_t n) {
    uint32_t i = 0;
    for (; i + V::W <= n; i += V::W) {
        const auto pv = V::load(p + i);
        const auto qv = V::load(q + i);
        const auto r1 = V::template srai<1>(V::load(l1 + i));
        const auto r2 = V::template srai<1>(V::load(l2 + i));
        const auto r3 = V::template srai<1>(V::load(l3 + i));
        const auto h = V::template srai<2>(V::load(t + i));
        V::store(l0 + i, V::add(V::add(pv, qv), r1));
        V::store(l1 + i, V::add(V::sub(pv, qv), r2));
        V::store(l2 + i, V::add(V::sub(qv, pv), r3));
        V::store(l3 + i, V::sub(V::sub(h, pv), qv));
    }
    if (i < n) ambience_lines_c(l0 + i, l1 + i, l2 + i, l3 + i, p + i, q + i, t + i, n - i);
}

template <class V>
void ambience_mix(int32_t *left, int32_t *right, const int32_t *t, int16_t dry, int16_t wet,
                  uint32_t n) {
    const gain<V> gd(dry), gw(wet);
    uint32_t i = 0;
    for (; i + V::W <= n; i += V::W) {
        const auto w = q15<V>(V::load(t + i), gw);
        V::store(left + i, V::add(q15<V>(V::load(left + i), gd), w));
        V::store(right + i, V::sub(q15<V>(V::load(right + i), gd), w));
    }
    if (i < n) ambience_mix_c(left + i, right + i, t + i, dry, wet, n - i);
}

template <class V>
void ambience_mix_shelved(int32_t *left, int32_t *right, const int32_t *p, const int32_t *q,
                          const int32_t *t, int16_t dry, int16_t wet, uint32_t n) {
    const gain<V> gd(dry), gw(wet);
    uint32_t i = 0;
    for (; i + V::W <= n; i += V::W) {
        const auto x = V::load(left + i);
        const auto y = V::load(right + i);
        const auto h = V::load(t + i);
        const auto wl = V::add(h, V::template srai<1>(V::sub(x, V::load(p + i))));
        const auto wr = V::sub(V::template srai<1>(V::sub(y, V::load(q + i))), h);
        V::store(left + i, V::add(q15<V>(x, gd), q15<V>(wl, gw)));
        V::store(right + i, V::add(q15<V>(y, gd), q15<V>(wr, gw)));
    }
    if (i < n) ambience_mix_shelved_c(left + i, right + i, p + i, q + i, t + i, dry, wet, n - i);
}

template <class V, class Count>
typename V::reg stereo_channel(const gain<V> *g, Count shift, typename V::reg front,
                               typename V::reg rear_same, typename V::reg rear_opposite,
                               typename V::reg delayed) {
    // g: same, opposite, front, direct, level, post
    const auto t = V::add(q15<V>(rear_same, g[0]), q15<V>(rear_opposite, g[1]));
    const auto u = V::sra(V::add(front, V::sll(t, shift)), shift);
    const auto s = V::add(q15<V>(u, g[2]), q15<V>(delayed, g[3]));
    const auto w = q15<V>(V::template slli<1>(s), g[4]);
    return V::template slli<8>(sat24<V>(q15<V>(w, g[5])));
}

template <class V>
void mix_stereo(int32_t *out, const mix_planes *m, const stereo_mix_gains *g, uint32_t n) {
    const gain<V> gs[6] = {gain<V>(g->same),   gain<V>(g->opposite), gain<V>(g->front),
                           gain<V>(g->direct), gain<V>(g->level),    gain<V>(g->post)};
    const auto shift = V::count(g->shift);
    uint32_t i = 0;
    for (; i + V::W <= n; i += V::W) {
        const auto b0 = V::load(m->b0 + i);
        const auto b1 = V::load(m->b1 + i);
        const auto b2 = V::load(m->b2 + i);
        const auto b3 = V::load(m->b3 + i);
        const auto l = stereo_channel<V>(gs, shift, b0, b2, b3, V::load(m->d4 + i));
        const auto r = stereo_channel<V>(gs, shift, b1, b3, b2, V::load(m->d5 + i));
        V::interleave(out + 2 * i, l, r);
    }
    if (i == n) return;
    const mix_planes rest{m->b0 + i, m->b1 + i, m->b2 + i, m->b3 + i, m->d4 + i, m->d5 + i};
    mix_stereo_c(out + 2 * i, &rest, g, n - i);
}

template <class V, bool kLfe>
void multich_block(int32_t *out, const mix_planes *m, int16_t rear_gain, int16_t post, uint32_t n) {
    const gain<V> ga(rear_gain), gp(post), gc(HALF_POWER_GAIN);
    for (uint32_t i = 0; i < n; i += V::W) {
        auto c = q15<V>(V::load(m->d4 + i), gc);
        if constexpr (kLfe) c = V::add(c, V::load(m->d5 + i));
        const auto fl = V::add(q15<V>(V::load(m->b2 + i), ga), V::load(m->b0 + i));
        const auto fr = V::add(q15<V>(V::load(m->b3 + i), ga), V::load(m->b1 + i));
        const auto l = q15<V>(V::add(V::template slli<1>(fl), c), gp);
        const auto r = q15<V>(V::add(V::template slli<1>(fr), c), gp);
        V::interleave(out + 2 * i, V::template slli<8>(sat24<V>(l)), V::template slli<8>(sat24<V>(r)));
    }
}

template <class V>
void mix_multich(int32_t *out, const mix_planes *m, int16_t rear_gain, int16_t post, uint32_t n) {
    const uint32_t body = n - n % V::W;
    if (m->d5 != nullptr)
        multich_block<V, true>(out, m, rear_gain, post, body);
    else
        multich_block<V, false>(out, m, rear_gain, post, body);
    if (body == n) return;
    const mix_planes rest{m->b0 + body, m->b1 + body, m->b2 + body, m->b3 + body, m->d4 + body,
                          m->d5 != nullptr ? m->d5 + body : nullptr};
    mix_multich_c(out + 2 * body, &rest, rear_gain, post, n - body);
}

template <class V>
void split_stereo(int32_t *const *dst, const int32_t *in, int16_t same, int16_t opposite,
                  int32_t shift, uint32_t n) {
    const gain<V> gs(same), go(opposite);
    const auto sh = V::count(shift);
    uint32_t i = 0;
    for (; i + V::W <= n; i += V::W) {
        typename V::reg l, r;
        V::deinterleave(in + 2 * i, l, r);
        l = V::template srai<8>(l);
        r = V::template srai<8>(r);
        V::store(dst[0] + i, l);
        V::store(dst[4] + i, l);
        V::store(dst[1] + i, r);
        V::store(dst[5] + i, r);
        V::store(dst[2] + i, V::sll(V::sub(q15<V>(l, gs), q15<V>(r, go)), sh));
        V::store(dst[3] + i, V::sll(V::sub(q15<V>(r, gs), q15<V>(l, go)), sh));
    }
    if (i == n) return;
    int32_t *const rest[6] = {dst[0] + i, dst[1] + i, dst[2] + i, dst[3] + i, dst[4] + i, dst[5] + i};
    split_stereo_c(rest, in + 2 * i, same, opposite, shift, n - i);
}

// The 8-word frames of 7.1 with LFE, W frames at a time turned into one
// vector per channel; other layouts by the reference.
template <class V>
void downmix(int32_t *const *dst, const int32_t *in, const downmix_layout *l, uint32_t n) {
    const downmix_layout d = *l;
    const bool eight = d.stride == 8 && d.fc >= 0 && d.lfe >= 0 && d.bl >= 0 && d.br >= 0 && d.sl >= 0 &&
                       d.sr >= 0 && d.side_sign < 0;
    uint32_t i = 0;
    if (eight) {
        const gain<V> hp(HALF_POWER_GAIN);
        for (; i + V::W <= n; i += V::W) {
            typename V::reg c[8];
            V::load_frames8(in + 8 * static_cast<size_t>(i), c);
            V::store(dst[0] + i, V::template srai<8>(c[0]));
            V::store(dst[1] + i, V::template srai<8>(c[1]));
            V::store(dst[4] + i, V::template srai<8>(c[d.fc]));
            V::store(dst[5] + i, V::template srai<9>(c[d.lfe]));
            V::store(dst[2] + i, V::sub(V::template srai<8>(c[d.bl]), q15<V>(V::template srai<8>(c[d.sl]), hp)));
            V::store(dst[3] + i, V::sub(V::template srai<8>(c[d.br]), q15<V>(V::template srai<8>(c[d.sr]), hp)));
        }
    }
    if (i == n) return;
    int32_t *const rest[6] = {dst[0] + i, dst[1] + i, dst[2] + i, dst[3] + i, dst[4] + i, dst[5] + i};
    downmix_c(rest, in + static_cast<size_t>(i) * static_cast<size_t>(d.stride), l, n - i);
}

// By the C library, whose memmove takes fewer instructions a word than a
// loop of vectors here, with its short tails; with dst below src or apart
// from it memmove gives the same words as the reference.
template <class V>
void move_words(int32_t *dst, const int32_t *src, uint32_t count) {
    if (count != 0) std::memmove(dst, src, static_cast<size_t>(count) * sizeof(int32_t));
}

// The table of the vector type V: every kernel its x86 twin.
template <class V>
constexpr ulo_kernels table(const char *name) {
    return ulo_kernels{
        .name = name,
        .shuffle = shuffle<V>,
        .shuffler_fir = shuffler_fir<V>,
        .shuffler_fir_fitting = shuffler_fir<V, true>,
        .ambience_lines = ambience_lines<V>,
        .ambience_mix = ambience_mix<V>,
        .ambience_mix_shelved = ambience_mix_shelved<V>,
        .shelf_pair = shelf_pair<V>,
        .damp = damp<V>,
        .shelf_damp = shelf_damp<V>,
        .ambience_filters = ambience_filters<V>,
        .mix_stereo = mix_stereo<V>,
        .mix_multich = mix_multich<V>,
        .split_stereo = split_stereo<V>,
        .downmix = downmix<V>,
        .move_words = move_words<V>,
    };
}

}  // namespace x86
}  // namespace
}  // namespace ulo
