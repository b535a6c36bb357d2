// hrtf.cpp - the binaural shuffler filter (reference scalar kernel).
//
//   L ─┬─(+)── sum  ──[ sparse FIR, sum array  ]── S ─┬─(−)── <<1 ── new L
//      ╳                                              ╳
//   R ─┴─(−)── diff ──[ sparse FIR, diff array ]── D ─┴─(+)── <<1 ── new R
//                                                  (new L = 2(S − D), new R = 2(S + D))
//
// Scaling: a tap is the exact 48-bit product of a 32-bit word and a Q15
// coefficient, floored by >> 16 (mul32x16_hi, bits 16..47, no doubling), so
// each tap carries half the coefficient's Q15 gain; the doubling of the
// final sum and difference restores it. Taps, sums and the shift wrap at 32
// bits; nothing saturates here (the output mixers clamp).
//
// History layout between calls, b0 = HIST_LEN - 2 * hrtf_skip:
//   words 0 .. b0-1        shuffled (sum in the left buffer, difference in the right)
//   words b0 .. HIST_LEN-1 plain left/right (at 48000 Hz the previous block's
//                          last 6 frames, shuffled first by the next call)
#include "dsp/hrtf.h"

#include <cstdio>
#include <cstring>

#include "dsp/fixed.h"

namespace ulo {

namespace {

// Sum of taps k = 0 .. taps-1 of x[w - 2k] * c[k], each floored by >> 16.
int32_t sparse_fir(const int32_t *x, int32_t w, const int16_t *c, int32_t taps) {
    int32_t acc = 0;
    for (int32_t k = 0; k < taps; ++k) acc = add32(acc, mul32x16_hi(x[w - 2 * k], c[k]));
    return acc;
}

}  // namespace

int32_t hrtf_process(vs_handle *st, int32_t *out, int32_t azim, int32_t frames) {
    if (azim != 1 && azim != 2) {
        printf("[hrtf_process]: wrong azim input %d !\n", azim);
        return 1;
    }
    const int32_t pair = azim - 1;
    int32_t *left = st->ch_buf[2 * pair];
    int32_t *right = st->ch_buf[2 * pair + 1];
    const int16_t *sc = st->hrtf_coef[2 * pair] + st->hrtf_skip;
    const int16_t *dc = st->hrtf_coef[2 * pair + 1] + st->hrtf_skip;
    const int32_t taps = st->hrtf_taps;
    const int32_t b0 = HIST_LEN - 2 * st->hrtf_skip;
    const uint32_t n = static_cast<uint32_t>(frames);

    for (uint32_t i = 0; i < n; ++i) {
        const int32_t w = b0 + static_cast<int32_t>(i);
        const int32_t l = left[w];
        const int32_t r = right[w];
        left[w] = add32(l, r);
        right[w] = sub32(l, r);
        const int32_t s = sparse_fir(left, w, sc, taps);
        const int32_t d = sparse_fir(right, w, dc, taps);
        out[i] = shl32(sub32(s, d), 1);
        out[n + i] = shl32(add32(s, d), 1);
    }

    // The history regions overlap the source when frames < HIST_LEN: memmove.
    const size_t hist_bytes = static_cast<size_t>(HIST_LEN) * sizeof(int32_t);
    std::memmove(left, left + n, hist_bytes);
    std::memmove(right, right + n, hist_bytes);
    if (n != 0) {
        std::memcpy(left + HIST_LEN, out, n * sizeof(int32_t));
        std::memcpy(right + HIST_LEN, out + n, n * sizeof(int32_t));
    }
    return 0;
}

}  // namespace ulo
