// hrtf.cpp - the binaural shuffler filter: the history bookkeeping around
// the shuffle and FIR kernels (kernels/kernels.h).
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


#include "core/say.h"
#include "dsp/stage_common.h"
#include "kernels/kernels.h"

namespace ulo {

namespace {

template <bool kFitting>
int32_t hrtf_run(vs_handle *st, int32_t *scratch, int32_t azim, int32_t frames) {
    if (azim != 1 && azim != 2) {
        ulo::sayf("[hrtf_process]: wrong azim input %d !\n", azim);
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

    // Frame i's taps reach back from word b0 + i and never forward, so the
    // whole block can be shuffled before any frame is filtered.
    const ulo_kernels &k = *st->kernels;
    k.shuffle(left + b0, right + b0, n);
    if constexpr (kFitting)
        k.shuffler_fir_fitting(scratch, scratch + n, left + b0, right + b0, sc, dc, taps, n);
    else
        k.shuffler_fir(scratch, scratch + n, left + b0, right + b0, sc, dc, taps, n);

    // The history regions overlap the source when frames < HIST_LEN.
    k.move_words(left, left + n, HIST_LEN);
    k.move_words(right, right + n, HIST_LEN);
    k.move_words(left + HIST_LEN, scratch, n);
    k.move_words(right + HIST_LEN, scratch + n, n);
    return 0;
}

}  // namespace

int32_t hrtf_process(vs_handle *st, int32_t *scratch, int32_t azim, int32_t frames) {
    return hrtf_run<false>(st, scratch, azim, frames);
}

int32_t hrtf_process_fitting(vs_handle *st, int32_t *scratch, int32_t azim, int32_t frames) {
    return hrtf_run<true>(st, scratch, azim, frames);
}

}  // namespace ulo
