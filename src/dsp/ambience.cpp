// ambience.cpp - the four-line feedback network and its four variants.
//
// Per frame, at the common index i = (ring_pos + j) & ring_mask:
//
//   h = line0[i]                         (tap; damped to g in the damped variants)
//   line0[i] = p + q + (line1[i] >> 1)   p, q: the inputs, shelved in the
//   line1[i] = p - q + (line2[i] >> 1)         shelved variants
//   line2[i] = q - p + (line3[i] >> 1)
//   line3[i] = (h >> 2) - p - q
//
// so the lines form one loop of 4N frames with a recirculation of 1/32.
// The pair is rewritten as dry * input plus or minus wet * tap. Every sum
// wraps at 32 bits, shifts floor, products are q15_mul, nothing saturates.
#include "dsp/ambience.h"

#include "dsp/fixed.h"

namespace ulo {
namespace {

// One step of a shelf section {c0..c4} with history {x1, x2, y1, y2}:
// y = x*c0 + x1*c1 + x2*c2 + y1*c3 + y2*c4, each product its own q15_mul,
// summed with wrap. Shifts the history and returns y.
int32_t shelf_step(int32_t *hist, const int16_t *c, int32_t x) {
    int32_t y = q15_mul(x, c[0]);
    y = add32(y, q15_mul(hist[0], c[1]));
    y = add32(y, q15_mul(hist[1], c[2]));
    y = add32(y, q15_mul(hist[2], c[3]));
    y = add32(y, q15_mul(hist[3], c[4]));
    hist[1] = hist[0];
    hist[0] = x;
    hist[3] = hist[2];
    hist[2] = y;
    return y;
}

// The network for one path. kShelf filters the inputs of the lines and
// mixes half of what the shelf removed into the wet term; kDamp low-passes
// the tap with {d0, d1, d2} and the history {t1, g1}. The histories and
// coefficient sets a variant does not use are neither read nor written.
template <bool kShelf, bool kDamp>
int32_t ambience_run(vs_handle *st, int32_t path, int32_t frames) {
    if (frames <= 0) return 0;
    const int p1 = path != 0 ? 1 : 0;
    int32_t *const left = st->ch_buf[2 * p1] + HIST_LEN;
    int32_t *const right = st->ch_buf[2 * p1 + 1] + HIST_LEN;
    int32_t *const line0 = st->ring_buf[4 * p1];
    int32_t *const line1 = st->ring_buf[4 * p1 + 1];
    int32_t *const line2 = st->ring_buf[4 * p1 + 2];
    int32_t *const line3 = st->ring_buf[4 * p1 + 3];
    int32_t *const shelf_l = kShelf ? st->bq_state[2 * p1] : nullptr;
    int32_t *const shelf_r = kShelf ? st->bq_state[2 * p1 + 1] : nullptr;
    const int16_t *const shelf = kShelf ? st->bq_coef : nullptr;
    const int16_t *const damp = kDamp ? st->damp_coef : nullptr;
    int32_t *const damp_hist = &st->damp_state[2 * p1];
    int32_t t1 = kDamp ? damp_hist[0] : 0;
    int32_t g1 = kDamp ? damp_hist[1] : 0;
    const int16_t wet = st->wet_gain[p1];
    const int16_t dry = st->dry_gain[p1];
    const int32_t mask = st->ring_mask;
    const int32_t pos = st->ring_pos[p1];

    for (int32_t j = 0; j < frames; ++j) {
        const int32_t x = left[j];
        const int32_t y = right[j];
        int32_t p = x;
        int32_t q = y;
        if constexpr (kShelf) {
            p = shelf_step(shelf_l, shelf, x);
            q = shelf_step(shelf_r, shelf, y);
        }

        const int32_t i = add32(pos, j) & mask;
        const int32_t h = line0[i];
        const int32_t r1 = line1[i];
        const int32_t r2 = line2[i];
        const int32_t r3 = line3[i];

        int32_t tap = h;
        if constexpr (kDamp) {
            tap = add32(add32(q15_mul(h, damp[0]), q15_mul(t1, damp[1])), q15_mul(g1, damp[2]));
            t1 = h;
            g1 = tap;
        }

        line0[i] = add32(add32(p, q), r1 >> 1);
        line1[i] = add32(sub32(p, q), r2 >> 1);
        line2[i] = add32(sub32(q, p), r3 >> 1);
        line3[i] = sub32(sub32(tap >> 2, p), q);

        if constexpr (kShelf) {
            // The tap and the halved shelf residue are summed before the one
            // product by wet; left and right products are formed separately.
            left[j] = add32(q15_mul(x, dry), q15_mul(add32(tap, sub32(x, p) >> 1), wet));
            right[j] = add32(q15_mul(y, dry), q15_mul(sub32(sub32(y, q) >> 1, tap), wet));
        } else {
            // One wet product, added to the left and subtracted from the right.
            const int32_t w = q15_mul(tap, wet);
            left[j] = add32(q15_mul(x, dry), w);
            right[j] = sub32(q15_mul(y, dry), w);
        }
    }

    // The position after the last index used, from 1 to N; only read masked.
    st->ring_pos[p1] = add32(add32(pos, frames - 1) & mask, 1);
    if constexpr (kDamp) {
        damp_hist[0] = t1;
        damp_hist[1] = g1;
    }
    return 0;
}

}  // namespace

int32_t ambience_plain(vs_handle *st, int32_t path, int32_t frames) {
    return ambience_run<false, false>(st, path, frames);
}

int32_t ambience_damped(vs_handle *st, int32_t path, int32_t frames) {
    return ambience_run<false, true>(st, path, frames);
}

int32_t ambience_shelved(vs_handle *st, int32_t path, int32_t frames) {
    return ambience_run<true, false>(st, path, frames);
}

int32_t ambience_shelved_damped(vs_handle *st, int32_t path, int32_t frames) {
    return ambience_run<true, true>(st, path, frames);
}

}  // namespace ulo
