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

#include <cstring>

#include "kernels/fixed.h"
#include "kernels/kernels.h"

namespace ulo {
namespace {

// Frames per kernel call: the tap and the shelf outputs of a segment live on
// the stack.
constexpr uint32_t kSegment = 256;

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
    int32_t *const damp_hist = kDamp ? &st->damp_state[2 * p1] : nullptr;
    const int16_t wet = st->wet_gain[p1];
    const int16_t dry = st->dry_gain[p1];
    const int32_t mask = st->ring_mask;
    const int32_t pos = st->ring_pos[p1];
    const ulo_kernels &k = *st->kernels;

    // Segments of consecutive ring indices: within one, no index comes
    // twice, so the line updates of its frames are independent of each other.
    int32_t tap[kSegment];
    int32_t p[kShelf ? kSegment : 1], q[kShelf ? kSegment : 1];
    const auto n = static_cast<uint32_t>(frames);
    for (uint32_t j = 0; j < n;) {
        const auto i = static_cast<uint32_t>(add32(pos, static_cast<int32_t>(j)) & mask);
        uint32_t len = n - j;
        if (len > static_cast<uint32_t>(mask) + 1 - i) len = static_cast<uint32_t>(mask) + 1 - i;
        if (len > kSegment) len = kSegment;
        int32_t *const x = left + j;
        int32_t *const y = right + j;
        int32_t *const l0 = line0 + i;
        int32_t *const l1 = line1 + i;
        int32_t *const l2 = line2 + i;
        int32_t *const l3 = line3 + i;
        if constexpr (kShelf && kDamp) {
            k.shelf_damp(p, q, x, y, shelf_l, shelf_r, shelf, tap, l0, damp_hist, damp, len);
            k.ambience_lines(l0, l1, l2, l3, p, q, tap, len);
            k.ambience_mix_shelved(x, y, p, q, tap, dry, wet, len);
        } else if constexpr (kShelf) {
            // The lines read the shelf outputs, so the pair can be mixed
            // first, with the raw tap still in line 0.
            k.shelf_pair(p, q, x, y, shelf_l, shelf_r, shelf, len);
            k.ambience_mix_shelved(x, y, p, q, l0, dry, wet, len);
            k.ambience_lines(l0, l1, l2, l3, p, q, l0, len);
        } else if constexpr (kDamp) {
            k.damp(tap, l0, damp_hist, damp, len);
            k.ambience_lines(l0, l1, l2, l3, x, y, tap, len);
            k.ambience_mix(x, y, tap, dry, wet, len);
        } else {
            // The lines read the pair and the mix the raw tap: keep a copy.
            std::memcpy(tap, l0, len * sizeof(int32_t));
            k.ambience_lines(l0, l1, l2, l3, x, y, tap, len);
            k.ambience_mix(x, y, tap, dry, wet, len);
        }
        j += len;
    }

    // The position after the last index used, from 1 to N; only read masked.
    st->ring_pos[p1] = add32(add32(pos, frames - 1) & mask, 1);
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
