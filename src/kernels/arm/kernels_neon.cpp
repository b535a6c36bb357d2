// kernels_neon.cpp - the NEON twins for 32-bit ARM (armv7-a with NEON), on
// vectors of four 32-bit lanes. Chosen at build time.
//
// Exactness: mul32x16_hi(x, c) is vqdmulhq_s32(x, c << 15), the high word
// of 2 * x * (c << 15) = x * c * 65536, floored; it saturates only when
// both operands are INT32_MIN, and c << 15 never is. q15_mul doubles x
// first with a wrapping shift.
#include <arm_acle.h>
#include <cstddef>
#include <arm_neon.h>

#include "kernels/fixed.h"
#include "kernels/kernels.h"

namespace ulo {
namespace {

// acc + q15_mul(x, c) in one SMLAWB: (2x * c) bits 16..47 plus acc, with
// the 32-bit wrap of the addition (SMLAWB only flags it).
inline int32_t q15_acc(int32_t acc, int32_t x, int16_t c) { return __smlawb(shl32(x, 1), c, acc); }

// c << 15 as a wrapping 32-bit value, the vqdmulh form of a Q15 gain.
int32_t q31_of(int16_t c) { return static_cast<int32_t>(static_cast<uint32_t>(static_cast<int32_t>(c)) << 15); }

// Lane sums and differences with the 32-bit wrap, in the unsigned forms
// (GCC writes the signed ones as C additions, which must not overflow).
inline int32x4_t add4(int32x4_t a, int32x4_t b) {
    return vreinterpretq_s32_u32(vaddq_u32(vreinterpretq_u32_s32(a), vreinterpretq_u32_s32(b)));
}
inline int32x4_t sub4(int32x4_t a, int32x4_t b) {
    return vreinterpretq_s32_u32(vsubq_u32(vreinterpretq_u32_s32(a), vreinterpretq_u32_s32(b)));
}

// Makes each pointer opaque to the optimiser, one asm statement each (a
// debug build cannot give one statement many registers at once): the
// pointers then step in core registers, with post-incremented loads.
template <class... P>
inline void opaque(P *&...p) {
    ([&] { __asm__("" : "+r"(p)); }(), ...);
}

inline int32x4_t q15(int32x4_t x, int32x4_t g31) { return vqdmulhq_s32(vshlq_n_s32(x, 1), g31); }

void shuffle_neon(int32_t *left, int32_t *right, uint32_t n) {
    for (; n >= 4; n -= 4) {
        const int32x4_t l = vld1q_s32(left);
        const int32x4_t r = vld1q_s32(right);
        vst1q_s32(left, add4(l, r));
        vst1q_s32(right, sub4(l, r));
        left += 4, right += 4;
    }
    if (n != 0) shuffle_c(left, right, n);
}

inline constexpr int32_t kMaxTaps = 64;

// Frames i .. i+7 of one branch. Tap k reads its lower four frames at
// x - 2k and its upper four at x - 2k + 4, which is tap k - 2's lower half.
// The taps run from the oldest: the even taps' vectors then lie 16 bytes
// apart in rising order, the odd taps' too, so each pair of taps loads two
// new vectors for four products. cr holds the coefficients as c << 15 in
// that order, two by two: {c[T-2], c[T-1]}, {c[T-4], c[T-3]}, ...
template <int32_t kTaps>
inline void fir8(int32x4_t &a0, int32x4_t &a1, const int32_t *x, const int32_t *cr) {
    const int32_t *pe = x - 2 * (kTaps - 2);  // tap kTaps - 2, lower half
    const int32_t *po = pe - 2;               // tap kTaps - 1, lower half
    int32x4_t e = vld1q_s32(pe);
    int32x4_t o = vld1q_s32(po);
#pragma GCC unroll 32
    for (int32_t j = 0; j < kTaps / 2; ++j) {
        pe += 4;
        po += 4;
        // Opaque to the optimiser, so that it walks the addresses (loads
        // with a post-increment) rather than forming each from its base.
        __asm__("" : "+r"(pe), "+r"(po), "+r"(cr));
        const int32x2_t c = vld1_s32(cr);  // taps T - 2 - 2j and T - 1 - 2j
        cr += 2;
        const int32x4_t e_up = vld1q_s32(pe);
        const int32x4_t o_up = vld1q_s32(po);
        a0 = add4(a0, vqdmulhq_lane_s32(e, c, 0));
        a1 = add4(a1, vqdmulhq_lane_s32(e_up, c, 0));
        a0 = add4(a0, vqdmulhq_lane_s32(o, c, 1));
        a1 = add4(a1, vqdmulhq_lane_s32(o_up, c, 1));
        e = e_up;
        o = o_up;
    }
}

// Sixteen frames of one branch in four accumulators, a[q] for frames
// 4q .. 4q + 3, over one chain of taps: the even taps or the odd ones. Tap
// k reads its four vectors at x - 2k + 4q, so the taps of a chain, taken
// from the oldest, read a window of four vectors that moves up by one
// vector a tap: each tap loads one new vector for four products. p is the
// oldest tap's lowest vector; cq the chain's coefficients (c << 15) in that
// order, four a load. With kFirst the first tap sets the accumulators
// (0 + t is t) instead of adding to them.
template <int32_t kChainTaps, bool kFirst>
[[gnu::always_inline]] inline void fir16_chain(int32x4_t &a0, int32x4_t &a1, int32x4_t &a2, int32x4_t &a3,
                                               const int32_t *p, const int32_t *&cq) {
    static_assert(kChainTaps % 4 == 0, "four coefficients a load");
    int32x4_t w[3];
    for (int u = 0; u < 3; ++u) {
        __asm__("" : "+r"(p));
        w[u] = vld1q_s32(p);
        p += 4;
    }
    int32x4_t w0 = w[0], w1 = w[1], w2 = w[2];
    int32x4_t c = vdupq_n_s32(0);
#pragma GCC unroll 64
    for (int32_t j = 0; j < kChainTaps; ++j) {
        if (j % 4 == 0) {
            c = vld1q_s32(cq);
            cq += 4;
        }
        const int32x2_t cd = j % 4 < 2 ? vget_low_s32(c) : vget_high_s32(c);
        const int32x4_t w3 = vld1q_s32(p);
        p += 4;
        int32x4_t t0, t1, t2, t3;
        if (j % 2 == 0) {
            t0 = vqdmulhq_lane_s32(w0, cd, 0), t1 = vqdmulhq_lane_s32(w1, cd, 0);
            t2 = vqdmulhq_lane_s32(w2, cd, 0), t3 = vqdmulhq_lane_s32(w3, cd, 0);
        } else {
            t0 = vqdmulhq_lane_s32(w0, cd, 1), t1 = vqdmulhq_lane_s32(w1, cd, 1);
            t2 = vqdmulhq_lane_s32(w2, cd, 1), t3 = vqdmulhq_lane_s32(w3, cd, 1);
        }
        if (kFirst && j == 0) {
            a0 = t0, a1 = t1, a2 = t2, a3 = t3;
        } else {
            a0 = add4(a0, t0), a1 = add4(a1, t1), a2 = add4(a2, t2), a3 = add4(a3, t3);
        }
        // Opaque to the optimiser, and tied to the sums: the sums stay
        // running sums in registers (else the compiler regroups them into
        // trees of products kept on the stack), and the loads walk their
        // addresses with a post-increment, each one tap ahead.
        __asm__("" : "+r"(p), "+r"(cq), "+w"(a0), "+w"(a1), "+w"(a2), "+w"(a3));
        w0 = w1, w1 = w2, w2 = w3;
    }
}

// One branch over sixteen frames at x: the even taps, then the odd ones
// (which read the words two below). cq walks the even chain's coefficients
// and then the odd chain's.
template <int32_t kTaps>
[[gnu::always_inline]] inline void fir16(int32x4_t (&a)[4], const int32_t *x, const int32_t *&cq) {
    const int32_t *const oldest = x - 2 * (kTaps - 2);  // tap kTaps - 2, frames 0 .. 3
    fir16_chain<kTaps / 2, true>(a[0], a[1], a[2], a[3], oldest, cq);
    fir16_chain<kTaps / 2, false>(a[0], a[1], a[2], a[3], oldest - 2, cq);
}

// The coefficients of one branch as fir16 walks them: c[T-2], c[T-4], ..
// c[0], then c[T-1], c[T-3], .. c[1], each as c << 15 (VSHLL, exact for
// every 16-bit value).
template <int32_t kTaps>
void fir16_coefs(int32_t *out, const int16_t *c) {
    static_assert(kTaps % 16 == 0, "eight taps of a chain a step");
    constexpr int32_t half = kTaps / 2;
#pragma GCC unroll 4
    for (int32_t m = 0; m < kTaps; m += 16) {
        // Taps m .. m + 15 into chain places half - 8 - m/2 .. half - 1 - m/2.
        const int16x8x2_t eo = vld2q_s16(c + m);
        for (int k = 0; k < 2; ++k) {
            // Reversed: the newest of the eight first.
            const int16x8_t r = vrev64q_s16(eo.val[k]);
            int32_t *const dst = out + k * half + half - 8 - m / 2;
            vst1q_s32(dst, vshll_n_s16(vget_high_s16(r), 15));
            vst1q_s32(dst + 4, vshll_n_s16(vget_low_s16(r), 15));
        }
    }
}

template <int32_t kTaps>
void shuffler_fir_fixed(int32_t *out_l, int32_t *out_r, const int32_t *sum, const int32_t *diff,
                        const int16_t *sc, const int16_t *dc, uint32_t n) {
    // The sum branch's coefficients, then the difference branch's: one
    // pointer walks them all in a pass.
    int32_t cq[2 * kTaps];
    fir16_coefs<kTaps>(cq, sc);
    fir16_coefs<kTaps>(cq + kTaps, dc);
    for (; n >= 16; n -= 16) {
        const int32_t *c = cq;
        // The sum branch's four vectors stay in registers while the
        // difference branch runs (four sums, a window of four, a
        // coefficient vector and the products fit the sixteen).
        int32x4_t a[4], sa[4];
        fir16<kTaps>(sa, sum, c);
        fir16<kTaps>(a, diff, c);
        for (int q = 0; q < 4; ++q) {
            const int32x4_t sv = sa[q];
            vst1q_s32(out_l + 4 * q, vshlq_n_s32(sub4(sv, a[q]), 1));
            vst1q_s32(out_r + 4 * q, vshlq_n_s32(add4(sv, a[q]), 1));
        }
        sum += 16, diff += 16, out_l += 16, out_r += 16;
    }
    if (n != 0) shuffler_fir_c(out_l, out_r, sum, diff, sc, dc, kTaps, n);
}

// The filter's 32 taps unrolled, sixteen frames a pass; other even counts
// eight frames and two taps at a time, odd ones by the reference.
void shuffler_fir_neon(int32_t *out_l, int32_t *out_r, const int32_t *sum, const int32_t *diff,
                       const int16_t *sc, const int16_t *dc, int32_t taps, uint32_t n) {
    if (taps == 32) {
        shuffler_fir_fixed<32>(out_l, out_r, sum, diff, sc, dc, n);
        return;
    }
    if (taps <= 0 || taps > kMaxTaps || taps % 2 != 0) {
        shuffler_fir_c(out_l, out_r, sum, diff, sc, dc, taps, n);
        return;
    }
    // The coefficients as fir8 walks them, oldest pair first.
    int32_t scq[kMaxTaps], dcq[kMaxTaps];
    for (int32_t j = 0; j < taps / 2; ++j) {
        scq[2 * j] = q31_of(sc[taps - 2 - 2 * j]);
        scq[2 * j + 1] = q31_of(sc[taps - 1 - 2 * j]);
        dcq[2 * j] = q31_of(dc[taps - 2 - 2 * j]);
        dcq[2 * j + 1] = q31_of(dc[taps - 1 - 2 * j]);
    }
    const uint32_t body = n - n % 8;
    for (uint32_t i = 0; i < body; i += 8) {
        int32x4_t s0 = vdupq_n_s32(0), s1 = vdupq_n_s32(0);
        int32x4_t d0 = vdupq_n_s32(0), d1 = vdupq_n_s32(0);
        for (int32_t j = 0; j < taps / 2; ++j) {
            const int32_t k = taps - 2 - 2 * j;
            fir8<2>(s0, s1, sum + i - 2 * k, scq + 2 * j);
            fir8<2>(d0, d1, diff + i - 2 * k, dcq + 2 * j);
        }
        vst1q_s32(out_l + i, vshlq_n_s32(sub4(s0, d0), 1));
        vst1q_s32(out_l + i + 4, vshlq_n_s32(sub4(s1, d1), 1));
        vst1q_s32(out_r + i, vshlq_n_s32(add4(s0, d0), 1));
        vst1q_s32(out_r + i + 4, vshlq_n_s32(add4(s1, d1), 1));
    }
    if (body != n) shuffler_fir_c(out_l + body, out_r + body, sum + body, diff + body, sc, dc, taps, n - body);
}

// The ambience loops step their pointers (NEON loads and stores on 32-bit
// ARM take no register offset, so an index would cost an add per access)
// and count down.

// a + (b >> n) with the 32-bit wrap, one VSRA.
template <int N>
inline int32x4_t add_shr(int32x4_t a, int32x4_t b) { return vsraq_n_s32(a, b, N); }

void ambience_lines_neon(int32_t *l0, int32_t *l1, int32_t *l2, int32_t *l3, const int32_t *p,
                         const int32_t *q, const int32_t *t, uint32_t n) {
    for (; n >= 4; n -= 4) {
        const int32x4_t pv = vld1q_s32(p);
        const int32x4_t qv = vld1q_s32(q);
        const int32x4_t sum = add4(pv, qv);
        const int32x4_t h = vshrq_n_s32(vld1q_s32(t), 2);
        const int32x4_t r1 = vld1q_s32(l1), r2 = vld1q_s32(l2), r3 = vld1q_s32(l3);
        vst1q_s32(l0, add_shr<1>(sum, r1));
        vst1q_s32(l1, add_shr<1>(sub4(pv, qv), r2));
        vst1q_s32(l2, add_shr<1>(sub4(qv, pv), r3));
        vst1q_s32(l3, sub4(h, sum));
        l0 += 4, l1 += 4, l2 += 4, l3 += 4, p += 4, q += 4, t += 4;
    }
    if (n != 0) ambience_lines_c(l0, l1, l2, l3, p, q, t, n);
}

void ambience_mix_neon(int32_t *left, int32_t *right, const int32_t *t, int16_t dry, int16_t wet,
                       uint32_t n) {
    const int32x4_t gd = vdupq_n_s32(q31_of(dry)), gw = vdupq_n_s32(q31_of(wet));
    for (; n >= 4; n -= 4) {
        const int32x4_t w = q15(vld1q_s32(t), gw);
        vst1q_s32(left, add4(q15(vld1q_s32(left), gd), w));
        vst1q_s32(right, sub4(q15(vld1q_s32(right), gd), w));
        left += 4, right += 4, t += 4;
    }
    if (n != 0) ambience_mix_c(left, right, t, dry, wet, n);
}

void ambience_mix_shelved_neon(int32_t *left, int32_t *right, const int32_t *p, const int32_t *q,
                               const int32_t *t, int16_t dry, int16_t wet, uint32_t n) {
    const int32x4_t gd = vdupq_n_s32(q31_of(dry)), gw = vdupq_n_s32(q31_of(wet));
    for (; n >= 4; n -= 4) {
        const int32x4_t x = vld1q_s32(left);
        const int32x4_t y = vld1q_s32(right);
        const int32x4_t h = vld1q_s32(t);
        const int32x4_t wl = add_shr<1>(h, sub4(x, vld1q_s32(p)));
        const int32x4_t wr = sub4(vshrq_n_s32(sub4(y, vld1q_s32(q)), 1), h);
        vst1q_s32(left, add4(q15(x, gd), q15(wl, gw)));
        vst1q_s32(right, add4(q15(y, gd), q15(wr, gw)));
        left += 4, right += 4, p += 4, q += 4, t += 4;
    }
    if (n != 0) ambience_mix_shelved_c(left, right, p, q, t, dry, wet, n);
}

// The recursive filters: each filter's non-recursive part in vectors, then
// the recursions side by side, one SMLAWB per recursive term.
inline constexpr uint32_t kFilterChunk = 256;

// f[k] = q15(x[k], c0) + q15(x[k-1], c1) (+ q15(x[k-2], c2) with kThree),
// x[-1] = x1, x[-2] = x2.
template <bool kThree>
void fir_short(int32_t *f, const int32_t *x, uint32_t n, int32_t x1, int32_t x2, int16_t c0,
               int16_t c1, int16_t c2) {
    uint32_t k = 0;
    for (; k < n && k < 2; ++k) {
        const int32_t a = k == 0 ? x1 : x[k - 1];
        const int32_t b = k == 0 ? x2 : x1;
        const int32_t v = q15_acc(q15_mul(x[k], c0), a, c1);
        f[k] = kThree ? q15_acc(v, b, c2) : v;
    }
    if (n < 10) {
        for (; k < n; ++k) {
            const int32_t v = q15_acc(q15_mul(x[k], c0), x[k - 1], c1);
            f[k] = kThree ? q15_acc(v, x[k - 2], c2) : v;
        }
        return;
    }
    const int32x4_t g0 = vdupq_n_s32(q31_of(c0)), g1 = vdupq_n_s32(q31_of(c1)), g2 = vdupq_n_s32(q31_of(c2));
    const auto step = [&](uint32_t at) {
        int32x4_t a = add4(q15(vld1q_s32(x + at), g0), q15(vld1q_s32(x + at - 1), g1));
        if constexpr (kThree) a = add4(a, q15(vld1q_s32(x + at - 2), g2));
        vst1q_s32(f + at, a);
    };
    for (; k + 8 <= n; k += 8) {
        step(k);
        step(k + 4);
    }
    for (; k + 4 <= n; k += 4) step(k);
    // The last frames again in one vector that ends at n (f is only written).
    if (k < n) step(n - 4);
}

// The recursions keep their histories doubled (2y with wrap, what SMLAWB
// multiplies), so each output is doubled once and used twice.
template <bool kShelf, bool kDamp>
void filters(int32_t *p, int32_t *q, const int32_t *x, const int32_t *y, int32_t *hist_l,
             int32_t *hist_r, const int16_t *c, int32_t *g, const int32_t *h, int32_t *dhist,
             const int16_t *d, uint32_t n) {
    if (n == 0) return;
    int32_t lx1 = 0, lx2 = 0, ly1 = 0, ly2 = 0, rx1 = 0, rx2 = 0, ry1 = 0, ry2 = 0;
    if constexpr (kShelf) {
        lx1 = hist_l[0], lx2 = hist_l[1], ly1 = hist_l[2], ly2 = hist_l[3];
        rx1 = hist_r[0], rx2 = hist_r[1], ry1 = hist_r[2], ry2 = hist_r[3];
    }
    int32_t t1 = 0, g1 = 0;
    if constexpr (kDamp) t1 = dhist[0], g1 = dhist[1];
    int32_t fl[kFilterChunk], fr[kFilterChunk], fd[kFilterChunk];
    for (uint32_t o = 0; o < n; o += kFilterChunk) {
        const uint32_t len = n - o < kFilterChunk ? n - o : kFilterChunk;
        if constexpr (kShelf) {
            fir_short<true>(fl, x + o, len, lx1, lx2, c[0], c[1], c[2]);
            fir_short<true>(fr, y + o, len, rx1, rx2, c[0], c[1], c[2]);
            lx2 = len >= 2 ? x[o + len - 2] : lx1;
            lx1 = x[o + len - 1];
            rx2 = len >= 2 ? y[o + len - 2] : rx1;
            rx1 = y[o + len - 1];
        }
        if constexpr (kDamp) {
            fir_short<false>(fd, h + o, len, t1, 0, d[0], d[1], 0);
            t1 = h[o + len - 1];
        }
        // The recursions in two loops, each with few enough live values to
        // stay in registers. SMLAWT takes c4 from the top half of cc.
        if constexpr (kShelf) {
            const auto cc = static_cast<int32_t>(static_cast<uint16_t>(c[3]) |
                                                 (static_cast<uint32_t>(static_cast<uint16_t>(c[4])) << 16));
            int32_t l1 = shl32(ly1, 1), l2 = shl32(ly2, 1), r1 = shl32(ry1, 1), r2 = shl32(ry2, 1);
            int32_t *const pl = p + o;
            int32_t *const pr = q + o;
            uint32_t k = 0;
            // Two frames a pass, so the histories change roles by name.
            for (; k + 2 <= len; k += 2) {
                const int32_t la = __smlawb(l1, cc, __smlawt(l2, cc, fl[k]));
                const int32_t ra = __smlawb(r1, cc, __smlawt(r2, cc, fr[k]));
                const int32_t la2 = shl32(la, 1), ra2 = shl32(ra, 1);
                const int32_t lb = __smlawb(la2, cc, __smlawt(l1, cc, fl[k + 1]));
                const int32_t rb = __smlawb(ra2, cc, __smlawt(r1, cc, fr[k + 1]));
                pl[k] = la, pl[k + 1] = lb;
                pr[k] = ra, pr[k + 1] = rb;
                l2 = la2, l1 = shl32(lb, 1), r2 = ra2, r1 = shl32(rb, 1);
            }
            if (k < len) {
                pl[k] = __smlawb(l1, cc, __smlawt(l2, cc, fl[k]));
                pr[k] = __smlawb(r1, cc, __smlawt(r2, cc, fr[k]));
            }
        }
        if constexpr (kDamp) {
            const int16_t d2 = d[2];
            int32_t gd = shl32(g1, 1);
            int32_t *const pg = g + o;
            uint32_t k = 0;
            for (; k + 2 <= len; k += 2) {
                const int32_t a = __smlawb(gd, d2, fd[k]);
                const int32_t b = __smlawb(shl32(a, 1), d2, fd[k + 1]);
                pg[k] = a, pg[k + 1] = b;
                gd = shl32(b, 1);
            }
            if (k < len) pg[k] = __smlawb(gd, d2, fd[k]);
        }
        // The plain histories from the outputs just written.
        if constexpr (kShelf) {
            ly2 = len >= 2 ? p[o + len - 2] : ly1;
            ly1 = p[o + len - 1];
            ry2 = len >= 2 ? q[o + len - 2] : ry1;
            ry1 = q[o + len - 1];
        }
        if constexpr (kDamp) g1 = g[o + len - 1];
    }
    if constexpr (kShelf) {
        hist_l[0] = lx1, hist_l[1] = lx2, hist_l[2] = ly1, hist_l[3] = ly2;
        hist_r[0] = rx1, hist_r[1] = rx2, hist_r[2] = ry1, hist_r[3] = ry2;
    }
    if constexpr (kDamp) dhist[0] = t1, dhist[1] = g1;
}

void shelf_pair_neon(int32_t *p, int32_t *q, const int32_t *x, const int32_t *y, int32_t *hist_l,
                  int32_t *hist_r, const int16_t *c, uint32_t n) {
    filters<true, false>(p, q, x, y, hist_l, hist_r, c, nullptr, nullptr, nullptr, nullptr, n);
}

void damp_neon(int32_t *g, const int32_t *h, int32_t *hist, const int16_t *d, uint32_t n) {
    filters<false, true>(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, g, h, hist, d, n);
}

void shelf_damp_neon(int32_t *p, int32_t *q, const int32_t *x, const int32_t *y, int32_t *hist_l,
                  int32_t *hist_r, const int16_t *c, int32_t *g, const int32_t *h, int32_t *dhist,
                  const int16_t *d, uint32_t n) {
    filters<true, true>(p, q, x, y, hist_l, hist_r, c, g, h, dhist, d, n);
}

// Both paths' filters with one chain in each lane of a vector: the four
// shelf chains (left and right of a, then of b) in the lanes of one
// vector, the two dampings in a pair of lanes. Four frames of the chains'
// inputs are transposed into one vector per frame, each frame costs one
// step for all chains, and the outputs are transposed back. Inputs and
// outputs are doubled (with wrap) once, where vqdmulh takes them, so
// q15_mul(v, c) is vqdmulh(2v, c << 15) with the doubling shared by its
// uses. The histories for the next call come from the arrays: the last
// inputs are taken before any output is written (g may be h).

// Four VZIPs, each in place on its two registers: (a0 c0 a1 c1)
// (a2 c2 a3 c3) and the same of b and d, then those zipped pairwise.
inline void transpose4(int32x4_t *r) {
    const int32x4x2_t ac = vzipq_s32(r[0], r[2]);
    const int32x4x2_t bd = vzipq_s32(r[1], r[3]);
    const int32x4x2_t lo = vzipq_s32(ac.val[0], bd.val[0]);
    const int32x4x2_t hi = vzipq_s32(ac.val[1], bd.val[1]);
    r[0] = lo.val[0], r[1] = lo.val[1], r[2] = hi.val[0], r[3] = hi.val[1];
}

inline int32x4_t dbl4(int32x4_t v) { return vshlq_n_s32(v, 1); }
inline int32x2_t dbl2(int32x2_t v) { return vshl_n_s32(v, 1); }
inline int32x2_t add2(int32x2_t a, int32x2_t b) {
    return vreinterpret_s32_u32(vadd_u32(vreinterpret_u32_s32(a), vreinterpret_u32_s32(b)));
}

// The four shelf chains of two paths.
void shelf_lanes(const ambience_filter_path &a, const ambience_filter_path &b, const int16_t *c, uint32_t n) {
    const int32_t *const in[4] = {a.x, a.y, b.x, b.y};
    int32_t *const out[4] = {a.p, a.q, b.p, b.q};
    int32_t *const hist[4] = {a.hist_l, a.hist_r, b.hist_l, b.hist_r};
    // Each chain's history {x1, x2, y1, y2} is one vector; transposed,
    // the four vectors give x1, x2, y1 and y2 of the chains in lanes.
    int32x4_t h[4] = {vld1q_s32(hist[0]), vld1q_s32(hist[1]), vld1q_s32(hist[2]), vld1q_s32(hist[3])};
    transpose4(h);
    // The next call's {x1, x2}, from the inputs before any output is written
    // (with n < 2, x2 is the old x1).
    int32x2_t next[4];
    for (int j = 0; j < 4; ++j)
        next[j] = n >= 2 ? vrev64_s32(vld1_s32(in[j] + n - 2)) : vset_lane_s32(hist[j][0], vld1_dup_s32(in[j]), 1);
    // c0 .. c3 in the lanes of two d registers, each as c << 15 (exact).
    const int32x4_t g03 = vshll_n_s16(vld1_s16(c), 15);
    const int32x2_t g01 = vget_low_s32(g03), g23 = vget_high_s32(g03);
    const int32x4_t g4 = vdupq_n_s32(q31_of(c[4]));
    int32x4_t x1 = dbl4(h[0]), x2 = dbl4(h[1]), y1 = dbl4(h[2]), y2 = dbl4(h[3]);
    const auto block = [&](const int32_t *const *src, int32_t *const *dst, uint32_t k) {
        int32x4_t v[4] = {vld1q_s32(src[0] + k), vld1q_s32(src[1] + k), vld1q_s32(src[2] + k),
                          vld1q_s32(src[3] + k)};
        transpose4(v);
        for (int t = 0; t < 4; ++t) {
            const int32x4_t x0 = dbl4(v[t]);
            const int32x4_t f = add4(add4(vqdmulhq_lane_s32(x0, g01, 0), vqdmulhq_lane_s32(x1, g01, 1)),
                                     vqdmulhq_lane_s32(x2, g23, 0));
            const int32x4_t y = add4(add4(f, vqdmulhq_s32(y2, g4)), vqdmulhq_lane_s32(y1, g23, 1));
            x2 = x1, x1 = x0, y2 = y1, y1 = dbl4(y);
            v[t] = y;
        }
        transpose4(v);
        for (int j = 0; j < 4; ++j) vst1q_s32(dst[j] + k, v[j]);
    };
    uint32_t k = 0;
    {
        // Stepped pointers in core registers (opaque to the optimiser,
        // which would otherwise read them from the arrays on every pass).
        const int32_t *s0 = in[0], *s1 = in[1], *s2 = in[2], *s3 = in[3];
        int32_t *d0 = out[0], *d1 = out[1], *d2 = out[2], *d3 = out[3];
        for (; k + 4 <= n; k += 4) {
            opaque(s0, s1, s2, s3, d0, d1, d2, d3);
            const int32_t *const src[4] = {s0, s1, s2, s3};
            int32_t *const dst[4] = {d0, d1, d2, d3};
            block(src, dst, 0);
            s0 += 4, s1 += 4, s2 += 4, s3 += 4, d0 += 4, d1 += 4, d2 += 4, d3 += 4;
        }
    }
    if (k < n) {
        // The last frames through a zero-padded block.
        int32_t ti[4][4] = {}, to[4][4];
        for (int j = 0; j < 4; ++j)
            for (uint32_t i = k; i < n; ++i) ti[j][i - k] = in[j][i];
        const int32_t *const tin[4] = {ti[0], ti[1], ti[2], ti[3]};
        int32_t *const tout[4] = {to[0], to[1], to[2], to[3]};
        block(tin, tout, 0);
        for (int j = 0; j < 4; ++j)
            for (uint32_t i = k; i < n; ++i) out[j][i] = to[j][i - k];
    }
    // {y1, y2}: the last two outputs (with n < 2, y2 is the old y1).
    for (int j = 0; j < 4; ++j) {
        const int32x2_t y = n >= 2 ? vrev64_s32(vld1_s32(out[j] + n - 2))
                                   : vset_lane_s32(hist[j][2], vld1_dup_s32(out[j] + n - 1), 1);
        vst1q_s32(hist[j], vcombine_s32(next[j], y));
    }
}

// The two damping chains of two paths, in a pair of lanes.
void damp_lanes(const ambience_filter_path &a, const ambience_filter_path &b, const int16_t *d, uint32_t n) {
    const int32_t *const in[2] = {a.h, b.h};
    int32_t *const out[2] = {a.g, b.g};
    int32_t *const hist[2] = {a.dhist, b.dhist};
    // The last inputs of both chains in lanes, taken before any output is
    // written (g may be h).
    const int32x2_t last = vld1_lane_s32(in[1] + n - 1, vld1_dup_s32(in[0] + n - 1), 1);
    // {t1, g1} of the two chains, transposed to (t1 t1') and (g1 g1'), doubled.
    const int32x2x2_t tg = vzip_s32(vld1_s32(hist[0]), vld1_s32(hist[1]));
    const int32x4_t k0 = vdupq_n_s32(q31_of(d[0])), k1 = vdupq_n_s32(q31_of(d[1]));
    const int32x2_t k2 = vdup_n_s32(q31_of(d[2]));
    // The doubled inputs of the last two frames, the last in the high half
    // (only that half is read).
    const int32x2_t t1 = dbl2(tg.val[0]);
    int32x4_t prev = vcombine_s32(t1, t1);
    int32x2_t g1 = dbl2(tg.val[1]);
    const auto block = [&](const int32_t *src0, const int32_t *src1, int32_t *dst0, int32_t *dst1) {
        // (a0 b0 a1 b1) (a2 b2 a3 b3): one frame in each half. The
        // non-recursive part, q15(h, d0) + q15(t1, d1), two frames a
        // vector, t1 the frame before (VEXT of the doubled inputs).
        const int32x4x2_t z = vzipq_s32(vld1q_s32(src0), vld1q_s32(src1));
        const int32x4_t h01 = dbl4(z.val[0]), h23 = dbl4(z.val[1]);
        const int32x4_t f01 = add4(vqdmulhq_s32(h01, k0), vqdmulhq_s32(vextq_s32(prev, h01, 2), k1));
        const int32x4_t f23 = add4(vqdmulhq_s32(h23, k0), vqdmulhq_s32(vextq_s32(h01, h23, 2), k1));
        prev = h23;
        const int32x2_t f[4] = {vget_low_s32(f01), vget_high_s32(f01), vget_low_s32(f23), vget_high_s32(f23)};
        int32x2_t v[4];
        for (int t = 0; t < 4; ++t) {
            v[t] = add2(f[t], vqdmulh_s32(g1, k2));
            g1 = dbl2(v[t]);
        }
        const int32x4x2_t u = vuzpq_s32(vcombine_s32(v[0], v[1]), vcombine_s32(v[2], v[3]));
        vst1q_s32(dst0, u.val[0]);
        vst1q_s32(dst1, u.val[1]);
    };
    uint32_t k = 0;
    for (; k + 4 <= n; k += 4) block(in[0] + k, in[1] + k, out[0] + k, out[1] + k);
    if (k < n) {
        int32_t ti[2][4] = {}, to[2][4];
        for (int j = 0; j < 2; ++j)
            for (uint32_t i = k; i < n; ++i) ti[j][i - k] = in[j][i];
        block(ti[0], ti[1], to[0], to[1]);
        for (int j = 0; j < 2; ++j)
            for (uint32_t i = k; i < n; ++i) out[j][i] = to[j][i - k];
    }
    const int32x2x2_t h = vzip_s32(last, vld1_lane_s32(out[1] + n - 1, vld1_dup_s32(out[0] + n - 1), 1));
    vst1_s32(hist[0], h.val[0]);
    vst1_s32(hist[1], h.val[1]);
}

void ambience_filters_neon(const ambience_filter_path *a, const ambience_filter_path *b,
                           const int16_t *c, const int16_t *d, uint32_t n) {
    if (n == 0) return;
    if (c != nullptr) shelf_lanes(*a, *b, c, n);
    if (d != nullptr) damp_lanes(*a, *b, d, n);
}

// sat24(o) << 8 as a saturating shift with the low byte cleared: o << 8
// clamped to the 32-bit range is (sat24(o) << 8) but for the low byte,
// which the clamp sets to 0xff where it reaches the top.
inline int32x4_t to_output(int32x4_t o) {
    return vandq_s32(vqshlq_n_s32(o, 8), vdupq_n_s32(~0xff));
}

// Each rear plane is doubled once for both channels' products, and s << 1,
// doubled again for its product, is s << 2 (both wrap). The six gains sit
// in the lanes of three halves, so they and the planes fit the registers.
// u = (front + (t << shift)) >> shift is read only by q15_mul, which
// doubles it with wrap and so never sees its top bit: for shift 1 it is
// (front >> 1) + t (one VSRA), which differs from it at most in that bit,
// and for shift 0 front + t. kShift is the shift, or -1 for any.
template <int kShift>
void mix_stereo_body(int32_t *out, const mix_planes *m, const stereo_mix_gains *g, uint32_t n) {
    const int32_t gi[6] = {q31_of(g->same), q31_of(g->opposite), q31_of(g->front),
                           q31_of(g->direct), q31_of(g->level),    q31_of(g->post)};
    const int32x2_t g01 = vld1_s32(gi), g23 = vld1_s32(gi + 2), g45 = vld1_s32(gi + 4);
    const int32x4_t up = vdupq_n_s32(g->shift), down = vdupq_n_s32(-g->shift);
    const auto channel = [&](int32x4_t f, int32x4_t rs2, int32x4_t ro2, int32x4_t dl) {
        const int32x4_t t = add4(vqdmulhq_lane_s32(rs2, g01, 0), vqdmulhq_lane_s32(ro2, g01, 1));
        int32x4_t u;
        if constexpr (kShift == 0)
            u = add4(f, t);
        else if constexpr (kShift == 1)
            u = vsraq_n_s32(t, f, 1);
        else
            u = vshlq_s32(add4(f, vshlq_s32(t, up)), down);
        const int32x4_t s = add4(vqdmulhq_lane_s32(vshlq_n_s32(u, 1), g23, 0),
                                 vqdmulhq_lane_s32(vshlq_n_s32(dl, 1), g23, 1));
        const int32x4_t w = vqdmulhq_lane_s32(vshlq_n_s32(s, 2), g45, 0);
        return to_output(vqdmulhq_lane_s32(vshlq_n_s32(w, 1), g45, 1));
    };
    // The planes in locals: out may not overlap them, but the compiler
    // cannot know that of *m and would read it again after every store.
    const int32_t *b0 = m->b0, *b1 = m->b1, *b2 = m->b2, *b3 = m->b3, *d4 = m->d4, *d5 = m->d5;
    uint32_t i = 0;
    for (; i + 4 <= n; i += 4) {
        // Opaque, so that the pointers step in core registers (the
        // optimiser would otherwise keep them in a vector).
        opaque(b0, b1, b2, b3, d4, d5);
        const int32x4_t r2 = vshlq_n_s32(vld1q_s32(b2), 1), r3 = vshlq_n_s32(vld1q_s32(b3), 1);
        const int32x4_t l = channel(vld1q_s32(b0), r2, r3, vld1q_s32(d4));
        const int32x4_t r = channel(vld1q_s32(b1), r3, r2, vld1q_s32(d5));
        const int32x4x2_t o = vzipq_s32(l, r);
        vst1q_s32(out, o.val[0]);
        vst1q_s32(out + 4, o.val[1]);
        out += 8, b0 += 4, b1 += 4, b2 += 4, b3 += 4, d4 += 4, d5 += 4;
    }
    if (i == n) return;
    const mix_planes rest{b0, b1, b2, b3, d4, d5};
    mix_stereo_c(out, &rest, g, n - i);
}

void mix_stereo_neon(int32_t *out, const mix_planes *m, const stereo_mix_gains *g, uint32_t n) {
    if (g->shift == 0)
        mix_stereo_body<0>(out, m, g, n);
    else if (g->shift == 1)
        mix_stereo_body<1>(out, m, g, n);
    else
        mix_stereo_body<-1>(out, m, g, n);
}

// The centre's doubling shared by both channels: ((f << 1) + c) << 1 is
// (f << 2) + (c << 1), all with wrap.
template <bool kLfe>
void multich_block(int32_t *out, const mix_planes *m, int16_t rear_gain, int16_t post, uint32_t n) {
    const int32_t gi[4] = {q31_of(rear_gain), q31_of(post), q31_of(HALF_POWER_GAIN), 0};
    const int32x2_t gap = vld1_s32(gi), gcz = vld1_s32(gi + 2);
    const int32_t *b0 = m->b0, *b1 = m->b1, *b2 = m->b2, *b3 = m->b3, *d4 = m->d4, *d5 = m->d5;
    for (uint32_t i = 0; i < n; i += 4) {
        // Opaque, so that the pointers step in core registers.
        opaque(b0, b1, b2, b3, d4, d5, out);
        int32x4_t c = vqdmulhq_lane_s32(vshlq_n_s32(vld1q_s32(d4), 1), gcz, 0);
        if constexpr (kLfe) c = add4(c, vld1q_s32(d5)), d5 += 4;
        const int32x4_t c2 = vshlq_n_s32(c, 1);
        const int32x4_t fl = add4(vqdmulhq_lane_s32(vshlq_n_s32(vld1q_s32(b2), 1), gap, 0), vld1q_s32(b0));
        const int32x4_t fr = add4(vqdmulhq_lane_s32(vshlq_n_s32(vld1q_s32(b3), 1), gap, 0), vld1q_s32(b1));
        const int32x4_t l = to_output(vqdmulhq_lane_s32(add4(vshlq_n_s32(fl, 2), c2), gap, 1));
        const int32x4_t r = to_output(vqdmulhq_lane_s32(add4(vshlq_n_s32(fr, 2), c2), gap, 1));
        const int32x4x2_t o = vzipq_s32(l, r);
        vst1q_s32(out, o.val[0]);
        vst1q_s32(out + 4, o.val[1]);
        out += 8, b0 += 4, b1 += 4, b2 += 4, b3 += 4, d4 += 4;
    }
}

void mix_multich_neon(int32_t *out, const mix_planes *m, int16_t rear_gain, int16_t post, uint32_t n) {
    const uint32_t body = n - n % 4;
    if (m->d5 != nullptr)
        multich_block<true>(out, m, rear_gain, post, body);
    else
        multich_block<false>(out, m, rear_gain, post, body);
    if (body == n) return;
    const mix_planes rest{m->b0 + body, m->b1 + body, m->b2 + body, m->b3 + body, m->d4 + body,
                          m->d5 != nullptr ? m->d5 + body : nullptr};
    mix_multich_c(out + 2 * body, &rest, rear_gain, post, n - body);
}

// Each input doubled once for both of its products.
void split_stereo_neon(int32_t *const *dst, const int32_t *in, int16_t same, int16_t opposite,
                       int32_t shift, uint32_t n) {
    const int32x4_t gs = vdupq_n_s32(q31_of(same)), go = vdupq_n_s32(q31_of(opposite));
    const int32x4_t up = vdupq_n_s32(shift);
    // The planes in locals (the stores could reach dst[] for all the
    // compiler knows), stepped.
    int32_t *o0 = dst[0], *o1 = dst[1], *o2 = dst[2], *o3 = dst[3], *o4 = dst[4], *o5 = dst[5];
    uint32_t i = 0;
    for (; i + 4 <= n; i += 4) {
        // Opaque, so that the pointers step in core registers (the
        // optimiser would otherwise keep them in a vector).
        opaque(o0, o1, o2, o3, o4, o5, in);
        const int32x4x2_t lr = vld2q_s32(in);
        in += 8;
        const int32x4_t l = vshrq_n_s32(lr.val[0], 8);
        const int32x4_t r = vshrq_n_s32(lr.val[1], 8);
        const int32x4_t l2 = vshlq_n_s32(l, 1), r2 = vshlq_n_s32(r, 1);
        vst1q_s32(o0, l);
        vst1q_s32(o4, l);
        vst1q_s32(o1, r);
        vst1q_s32(o5, r);
        vst1q_s32(o2, vshlq_s32(sub4(vqdmulhq_s32(l2, gs), vqdmulhq_s32(r2, go)), up));
        vst1q_s32(o3, vshlq_s32(sub4(vqdmulhq_s32(r2, gs), vqdmulhq_s32(l2, go)), up));
        o0 += 4, o1 += 4, o2 += 4, o3 += 4, o4 += 4, o5 += 4;
    }
    if (i == n) return;
    int32_t *const rest[6] = {o0, o1, o2, o3, o4, o5};
    split_stereo_c(rest, in, same, opposite, shift, n - i);
}

// vuzpq_s32 in place: the intrinsic's result is a new pair, and the
// compiler copies both registers of every VLD4 result before unzipping
// them; the instruction itself overwrites its operands.
inline void uzp_in_place(int32x4x2_t &z) { __asm__("vuzp.32 %q0, %q1" : "+w"(z.val[0]), "+w"(z.val[1])); }

// The 8-word frames of 7.1 with LFE, four at a time: two VLD4 give each
// channel with the one four words later, and an unzip splits them. Other
// layouts by the reference.
void downmix_neon(int32_t *const *dst, const int32_t *in, const downmix_layout *l, uint32_t n) {
    const downmix_layout d = *l;
    const bool eight = d.stride == 8 && d.fc >= 0 && d.lfe >= 0 && d.bl >= 0 && d.br >= 0 && d.sl >= 0 &&
                       d.sr >= 0 && d.side_sign < 0;
    uint32_t i = 0;
    if (eight && d.fc == 2 && d.lfe == 3 && d.bl == 4 && d.br == 5 && d.sl == 6 && d.sr == 7) {
        // 7.1 in mask order (FL FR FC LFE BL BR SL SR): the channels by
        // fixed lanes, so they stay in registers, and stepped pointers.
        const int32x4_t hp = vdupq_n_s32(q31_of(HALF_POWER_GAIN));
        int32_t *o0 = dst[0], *o1 = dst[1], *o2 = dst[2], *o3 = dst[3], *o4 = dst[4], *o5 = dst[5];
        const int32_t *f = in;
        for (; i + 4 <= n; i += 4) {
            // Opaque, so that the pointers step in core registers.
            opaque(o0, o1, o2, o3, o4, o5, f);
            const int32x4x4_t a = vld4q_s32(f);       // frames i, i + 1
            const int32x4x4_t b = vld4q_s32(f + 16);  // frames i + 2, i + 3
            f += 32;
            int32x4x2_t z0 = {{a.val[0], b.val[0]}}, z1 = {{a.val[1], b.val[1]}};
            int32x4x2_t z2 = {{a.val[2], b.val[2]}}, z3 = {{a.val[3], b.val[3]}};
            uzp_in_place(z0);  // FL, BL
            uzp_in_place(z1);  // FR, BR
            uzp_in_place(z2);  // FC, SL
            uzp_in_place(z3);  // LFE, SR
            vst1q_s32(o0, vshrq_n_s32(z0.val[0], 8));
            vst1q_s32(o1, vshrq_n_s32(z1.val[0], 8));
            vst1q_s32(o4, vshrq_n_s32(z2.val[0], 8));
            vst1q_s32(o5, vshrq_n_s32(z3.val[0], 9));
            vst1q_s32(o2, sub4(vshrq_n_s32(z0.val[1], 8), q15(vshrq_n_s32(z2.val[1], 8), hp)));
            vst1q_s32(o3, sub4(vshrq_n_s32(z1.val[1], 8), q15(vshrq_n_s32(z3.val[1], 8), hp)));
            o0 += 4, o1 += 4, o2 += 4, o3 += 4, o4 += 4, o5 += 4;
        }
    } else if (eight) {
        const int32x4_t hp = vdupq_n_s32(q31_of(HALF_POWER_GAIN));
        for (; i + 4 <= n; i += 4) {
            const int32x4x4_t a = vld4q_s32(in + 8 * static_cast<size_t>(i));      // frames i, i + 1
            const int32x4x4_t b = vld4q_s32(in + 8 * static_cast<size_t>(i) + 16); // frames i + 2, i + 3
            int32x4_t c[8];
            for (int k = 0; k < 4; ++k) {
                const int32x4x2_t z = vuzpq_s32(a.val[k], b.val[k]);
                c[k] = z.val[0];
                c[k + 4] = z.val[1];
            }
            vst1q_s32(dst[0] + i, vshrq_n_s32(c[0], 8));
            vst1q_s32(dst[1] + i, vshrq_n_s32(c[1], 8));
            vst1q_s32(dst[4] + i, vshrq_n_s32(c[d.fc], 8));
            vst1q_s32(dst[5] + i, vshrq_n_s32(c[d.lfe], 9));
            vst1q_s32(dst[2] + i, sub4(vshrq_n_s32(c[d.bl], 8), q15(vshrq_n_s32(c[d.sl], 8), hp)));
            vst1q_s32(dst[3] + i, sub4(vshrq_n_s32(c[d.br], 8), q15(vshrq_n_s32(c[d.sr], 8), hp)));
        }
    }
    if (i == n) return;
    int32_t *const rest[6] = {dst[0] + i, dst[1] + i, dst[2] + i, dst[3] + i, dst[4] + i, dst[5] + i};
    downmix_c(rest, in + static_cast<size_t>(i) * static_cast<size_t>(d.stride), l, n - i);
}

// Sixteen words a group, loaded whole (two VLD1 of four registers) before
// any is stored (two VST1): with dst below src a group's stores reach only
// words already read, so the words come out as eight-word groups would
// give them, with half the loop's steps (the 68-word histories take four
// passes and a tail). The intrinsics have no four-register form here.
void move_words_neon(int32_t *dst, const int32_t *src, uint32_t count) {
    for (; count >= 16; count -= 16)
        __asm__ volatile(
            "vld1.32 {d16-d19}, [%0]!\n\tvld1.32 {d20-d23}, [%0]!\n\t"
            "vst1.32 {d16-d19}, [%1]!\n\tvst1.32 {d20-d23}, [%1]!"
            : "+r"(src), "+r"(dst)
            :
            : "d16", "d17", "d18", "d19", "d20", "d21", "d22", "d23", "memory");
    if (count >= 8) {
        __asm__ volatile("vld1.32 {d16-d19}, [%0]!\n\tvst1.32 {d16-d19}, [%1]!"
                         : "+r"(src), "+r"(dst)
                         :
                         : "d16", "d17", "d18", "d19", "memory");
        count -= 8;
    }
    if (count >= 4) {
        vst1q_s32(dst, vld1q_s32(src));
        src += 4, dst += 4, count -= 4;
    }
    for (; count != 0; --count) *dst++ = *src++;
}

}  // namespace

const ulo_kernels kernels_neon = {
    .name = "neon",
    .shuffle = shuffle_neon,
    .shuffler_fir = shuffler_fir_neon,
    .shuffler_fir_fitting = shuffler_fir_neon,  // it never checks the sums
    .ambience_lines = ambience_lines_neon,
    .ambience_mix = ambience_mix_neon,
    .ambience_mix_shelved = ambience_mix_shelved_neon,
    .shelf_pair = shelf_pair_neon,
    .damp = damp_neon,
    .shelf_damp = shelf_damp_neon,
    .ambience_filters = ambience_filters_neon,
    .mix_stereo = mix_stereo_neon,
    .mix_multich = mix_multich_neon,
    .split_stereo = split_stereo_neon,
    .downmix = downmix_neon,
    .move_words = move_words_neon,
};

}  // namespace ulo
