// kernels.h - the pure fixed-point kernels behind the signal stages, and the
// constant tables through which the stages call them.
//
// A kernel works on pointers, counts and gains only; it never sees the state
// record, and the stages around it keep the history, delay-line and ring
// bookkeeping. Every kernel has a portable reference, named *_c, and may
// have twins for an instruction set (*_sse4_1, *_avx2, *_neon) with the same
// signature and the same output, bit for bit, for every input.
//
// Scaling. Samples are 32-bit words (24-bit working values, but any 32-bit
// value is allowed); gains and coefficients are signed Q15. Every sum,
// difference and left shift wraps at 32 bits, so the order of a sum does not
// change its bits. A tap of the binaural FIR is mul32x16_hi (bits 16..47 of
// the 48-bit product), floored on its own before it is added: there is no
// 64-bit accumulator. A gain product is q15_mul (doubling with wrap, then
// mul32x16_hi). Nothing saturates unless the kernel says so; the output
// mixers end in sat24. Counts n are frames; n = 0 reads and writes nothing.
// Output arrays may not overlap input arrays unless a kernel says so.
#pragma once

#include <cstdint>

namespace ulo {

// Q15 gain of the back-centre and side channels, about 0.70697 (23166, not
// 23170).
inline constexpr int16_t HALF_POWER_GAIN = 23166;

// The six planes an output mixer reads: frame i of this block of the front
// (b0, b1) and rear (b2, b3) pairs, and the direct pair dly frames late
// (d4, d5; d5 may be null where it is not read).
struct mix_planes {
    const int32_t *b0, *b1, *b2, *b3, *d4, *d5;
};

// The stereo mixer's gains, all Q15 except shift.
struct stereo_mix_gains {
    int16_t same;      // own-side rear signal (cross_direct)
    int16_t opposite;  // opposite-side rear signal (cross_gain)
    int16_t front;     // mixed front/rear signal (0x7fff - direct_gain, wrapped)
    int16_t direct;    // delayed direct signal (direct_gain)
    int16_t level;     // applied to the sum doubled (sur_level)
    int16_t post;      // final gain (post_gain)
    int32_t shift;     // 0..31 (sur_enh)
};

// --- binaural shuffler -----------------------------------------------------

// In place: left[i] = left[i] + right[i], right[i] = left[i] - right[i]
// (the old values), i = 0 .. n-1.
void shuffle_c(int32_t *left, int32_t *right, uint32_t n);

// The two sparse FIRs of a pair and their recombination, for i = 0 .. n-1:
//   S = sum over k < taps of mul32x16_hi(sum[i - 2k], sc[k])
//   D = sum over k < taps of mul32x16_hi(diff[i - 2k], dc[k])
//   out_l[i] = (S - D) << 1,  out_r[i] = (S + D) << 1
// sum and diff point at the first frame's word and are read from index
// -2 (taps - 1) on. Each tap floors on its own; sums and the shift wrap.
void shuffler_fir_c(int32_t *out_l, int32_t *out_r, const int32_t *sum, const int32_t *diff,
                    const int16_t *sc, const int16_t *dc, int32_t taps, uint32_t n);

// Whether the low-half products of a branch's taps, summed over its even
// taps and over its odd taps, stay within 16 bits for any words: the bound
// (|c| + 1) / 2 of each tap's term summed over either parity is at most
// 32767. It depends on the coefficients alone, so a caller with constant
// arrays decides it once (the binaural stage: at mode selection).
bool fir_low_sums_fit_c(const int16_t *c, int32_t taps);

// shuffler_fir_c for coefficient arrays that both pass fir_low_sums_fit_c
// (a precondition; with others the result is unspecified): the same
// output, but a twin need not check the arrays on every call.
void shuffler_fir_fitting_c(int32_t *out_l, int32_t *out_r, const int32_t *sum, const int32_t *diff,
                            const int16_t *sc, const int16_t *dc, int32_t taps, uint32_t n);

// --- ambience network ------------------------------------------------------

// The four ring lines over n consecutive indices (no index twice), with the
// lines' inputs p, q and the tap t (already copied out of line 0):
//   l0 = p + q + (l1 >> 1), l1 = p - q + (l2 >> 1), l2 = q - p + (l3 >> 1),
//   l3 = (t >> 2) - p - q, all from the old line values.
// p or q may be the same array as another input, never a line; t may be
// l0 itself (every frame reads t before it writes l0).
void ambience_lines_c(int32_t *l0, int32_t *l1, int32_t *l2, int32_t *l3, const int32_t *p,
                      const int32_t *q, const int32_t *t, uint32_t n);

// In place, one wet product in opposite phase:
//   w = q15_mul(t, wet); left = q15_mul(left, dry) + w; right = q15_mul(right, dry) - w.
void ambience_mix_c(int32_t *left, int32_t *right, const int32_t *t, int16_t dry, int16_t wet,
                    uint32_t n);

// In place, with the shelf outputs p, q:
//   left  = q15_mul(left, dry) + q15_mul(t + ((left - p) >> 1), wet)
//   right = q15_mul(right, dry) + q15_mul(((right - q) >> 1) - t, wet)
void ambience_mix_shelved_c(int32_t *left, int32_t *right, const int32_t *p, const int32_t *q,
                            const int32_t *t, int16_t dry, int16_t wet, uint32_t n);

// The two shelf sections of a pair, recursive per sample (left and right
// independent): y = q15_mul(x, c0) + q15_mul(x1, c1) + q15_mul(x2, c2)
// + q15_mul(y1, c3) + q15_mul(y2, c4), histories {x1, x2, y1, y2} updated
// frame by frame. x -> p with hist_l, y -> q with hist_r.
void shelf_pair_c(int32_t *p, int32_t *q, const int32_t *x, const int32_t *y, int32_t *hist_l,
                  int32_t *hist_r, const int16_t *c, uint32_t n);

// The tap's damping low-pass, recursive per sample, from the raw taps h to
// the damped taps g (g may be h):
//   g = q15_mul(h, d0) + q15_mul(t1, d1) + q15_mul(g1, d2); t1 = h; g1 = g,
// with hist = {t1, g1}.
void damp_c(int32_t *g, const int32_t *h, int32_t *hist, const int16_t *d, uint32_t n);

// shelf_pair_c and then damp_c, in one call (the three recursions are
// independent, so a twin can run them side by side).
void shelf_damp_c(int32_t *p, int32_t *q, const int32_t *x, const int32_t *y, int32_t *hist_l,
                  int32_t *hist_r, const int16_t *c, int32_t *g, const int32_t *h, int32_t *dhist,
                  const int16_t *d, uint32_t n);

// One path's part of ambience_filters_c over a segment: the shelf pair
// x, y -> p, q with the histories hist_l, hist_r, and the damping of the raw
// taps h -> g with the history dhist (g may be h).
struct ambience_filter_path {
    int32_t *p, *q;
    const int32_t *x, *y;
    int32_t *hist_l, *hist_r;
    int32_t *g;
    const int32_t *h;
    int32_t *dhist;
};

// The recursive filters of both paths in one call, for a and then b:
// shelf_pair_c when c is not null, damp_c when d is not null (the fields a
// null set does not use are neither read nor written). The four to six
// recursions are independent of each other, so a twin advances them side by
// side, frame by frame. No array of one path may be an array of the other.
void ambience_filters_c(const ambience_filter_path *a, const ambience_filter_path *b,
                        const int16_t *c, const int16_t *d, uint32_t n);

// --- output mixers ---------------------------------------------------------

// Interleaved stereo out[2i], out[2i + 1] from the planes (d5 is read):
//   t = q15_mul(rear_same, same) + q15_mul(rear_opp, opposite)
//   u = (front + (t << shift)) >> shift
//   s = q15_mul(u, front_gain) + q15_mul(delayed, direct)
//   o = q15_mul(q15_mul(s << 1, level), post);  out = sat24(o) << 8
// with (b0, b2, b3, d4) for the left and (b1, b3, b2, d5) for the right.
void mix_stereo_c(int32_t *out, const mix_planes *m, const stereo_mix_gains *g, uint32_t n);

// Interleaved stereo from the multichannel planes:
//   c = q15_mul(d4, HALF_POWER_GAIN) (+ d5 when d5 is not null)
//   out = sat24(q15_mul(((q15_mul(rear, rear_gain) + front) << 1) + c, post)) << 8
// with (b0, b2) for the left and (b1, b3) for the right.
void mix_multich_c(int32_t *out, const mix_planes *m, int16_t rear_gain, int16_t post, uint32_t n);

// --- input ------------------------------------------------------------------

// Interleaved stereo host samples into the six planes dst[0..5]:
//   L = in[2i] >> 8, R = in[2i + 1] >> 8; dst[0] = dst[4] = L; dst[1] = dst[5] = R;
//   dst[2] = (q15_mul(L, same) - q15_mul(R, opposite)) << shift, dst[3] mirrored.
void split_stereo_c(int32_t *const *dst, const int32_t *in, int16_t same, int16_t opposite,
                    int32_t shift, uint32_t n);

// Where a multichannel frame keeps the channels a down-mix reads: word
// positions within the frame, -1 for absent.
struct downmix_layout {
    int32_t stride;     // words per frame
    int32_t fc;         // front centre; -1: the phantom centre (FL >> 9) + (FR >> 9)
    int32_t lfe;        // -1: dst[5] is not written
    int32_t bl, br;     // back pair; -1: none (the rear pair starts from 0)
    int32_t sl, sr;     // the channels that join the rear pair at HALF_POWER_GAIN; -1: none
    int32_t side_sign;  // +1 added to the rear pair, -1 subtracted
};

// A multichannel frame into the six planes (FL at word 0, FR at word 1):
//   dst[0] = FL >> 8, dst[1] = FR >> 8, dst[4] = FC >> 8 (or the phantom
//   centre), dst[5] = LFE >> 9 (with an LFE), dst[2] = (BL >> 8, or 0)
//   +- q15_mul(in[sl] >> 8, HALF_POWER_GAIN) (with sl), dst[3] mirrored.
// Shifts floor; sums wrap; nothing is clamped.
void downmix_c(int32_t *const *dst, const int32_t *in, const downmix_layout *l, uint32_t n);

// --- history ----------------------------------------------------------------

// dst[i] = src[i] for i = 0 .. count-1, in rising order, eight words at a
// time, each group read before any of it is stored: dst may lie below src
// in the same array (the histories and delay lines that move down by a
// block), or anywhere apart from it; never above it within count words.
void move_words_c(int32_t *dst, const int32_t *src, uint32_t count);

// --- tables ----------------------------------------------------------------

// One instruction set's kernels, each entry the reference or its twin.
struct ulo_kernels {
    const char *name;
    void (*shuffle)(int32_t *left, int32_t *right, uint32_t n);
    void (*shuffler_fir)(int32_t *out_l, int32_t *out_r, const int32_t *sum, const int32_t *diff,
                         const int16_t *sc, const int16_t *dc, int32_t taps, uint32_t n);
    void (*shuffler_fir_fitting)(int32_t *out_l, int32_t *out_r, const int32_t *sum, const int32_t *diff,
                                 const int16_t *sc, const int16_t *dc, int32_t taps, uint32_t n);
    void (*ambience_lines)(int32_t *l0, int32_t *l1, int32_t *l2, int32_t *l3, const int32_t *p,
                           const int32_t *q, const int32_t *t, uint32_t n);
    void (*ambience_mix)(int32_t *left, int32_t *right, const int32_t *t, int16_t dry, int16_t wet,
                         uint32_t n);
    void (*ambience_mix_shelved)(int32_t *left, int32_t *right, const int32_t *p, const int32_t *q,
                                 const int32_t *t, int16_t dry, int16_t wet, uint32_t n);
    void (*shelf_pair)(int32_t *p, int32_t *q, const int32_t *x, const int32_t *y, int32_t *hist_l,
                       int32_t *hist_r, const int16_t *c, uint32_t n);
    void (*damp)(int32_t *g, const int32_t *h, int32_t *hist, const int16_t *d, uint32_t n);
    void (*shelf_damp)(int32_t *p, int32_t *q, const int32_t *x, const int32_t *y, int32_t *hist_l,
                       int32_t *hist_r, const int16_t *c, int32_t *g, const int32_t *h,
                       int32_t *dhist, const int16_t *d, uint32_t n);
    void (*ambience_filters)(const ambience_filter_path *a, const ambience_filter_path *b,
                             const int16_t *c, const int16_t *d, uint32_t n);
    void (*mix_stereo)(int32_t *out, const mix_planes *m, const stereo_mix_gains *g, uint32_t n);
    void (*mix_multich)(int32_t *out, const mix_planes *m, int16_t rear_gain, int16_t post,
                        uint32_t n);
    void (*split_stereo)(int32_t *const *dst, const int32_t *in, int16_t same, int16_t opposite,
                         int32_t shift, uint32_t n);
    void (*downmix)(int32_t *const *dst, const int32_t *in, const downmix_layout *l, uint32_t n);
    void (*move_words)(int32_t *dst, const int32_t *src, uint32_t count);
};

// The tables: the reference (every entry a *_c kernel) and one per
// instruction set, each entry a twin where one exists, else the reference.
// Only the reference is in every build.
extern const ulo_kernels kernels_c;
extern const ulo_kernels kernels_sse4_1;
extern const ulo_kernels kernels_avx2;
extern const ulo_kernels kernels_neon;

// Every table this build holds and this machine runs, the reference first
// and the fastest last; returns how many were written to list (at most max).
// On x86-64 from cpuid and xgetbv, on 32-bit ARM fixed by the build.
int supported_kernel_tables(const ulo_kernels **list, int max);

// The table the stages use: the fastest supported one, or, in a build with
// ULO_CHECK_SIMD, its checking twin, whose every entry also runs the
// reference and aborts on the first difference. Detection runs on every
// call: call it once at initialisation and keep the pointer. Never null.
const ulo_kernels *select_kernels();

}  // namespace ulo
