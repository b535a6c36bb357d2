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

// One path's resources.
struct path_view {
    int32_t *left, *right;          // block words of the pair
    int32_t *line[4];               // ring lines 0..3
    int32_t *shelf_l, *shelf_r;     // shelf histories
    int32_t *damp_hist;             // {t1, g1}
    int16_t wet, dry;
    int32_t pos;                    // ring_pos
};

path_view view_of(vs_handle *st, int32_t path) {
    const int p1 = path != 0 ? 1 : 0;
    return path_view{st->ch_buf[2 * p1] + HIST_LEN,
                     st->ch_buf[2 * p1 + 1] + HIST_LEN,
                     {st->ring_buf[4 * p1], st->ring_buf[4 * p1 + 1], st->ring_buf[4 * p1 + 2],
                      st->ring_buf[4 * p1 + 3]},
                     st->bq_state[2 * p1],
                     st->bq_state[2 * p1 + 1],
                     &st->damp_state[2 * p1],
                     st->wet_gain[p1],
                     st->dry_gain[p1],
                     st->ring_pos[p1]};
}

// The ring index of frame j of a call, and how many frames from there on
// keep consecutive indices (up to the end of the ring).
uint32_t ring_index(const path_view &v, uint32_t j, int32_t mask) {
    return static_cast<uint32_t>(add32(v.pos, static_cast<int32_t>(j)) & mask);
}
uint32_t run_to_ring_end(uint32_t i, int32_t mask) { return static_cast<uint32_t>(mask) + 1 - i; }

// One path's segment: frames j .. j + len - 1 at ring indices i .. i + len - 1.
struct segment {
    int32_t *x, *y;      // the pair's words, rewritten in place
    int32_t *l[4];       // the lines at index i
    int32_t *tap, *p, *q;  // the segment's damped taps and shelf outputs (stack)
};

segment segment_of(const path_view &v, uint32_t j, uint32_t i, int32_t *tap, int32_t *p, int32_t *q) {
    return segment{v.left + j, v.right + j, {v.line[0] + i, v.line[1] + i, v.line[2] + i, v.line[3] + i},
                   tap, p, q};
}

// The lines and the mix of a segment whose recursive filters have run: with
// kShelf, p and q hold the shelf outputs; with kDamp, tap the damped taps.
template <bool kShelf, bool kDamp>
void lines_and_mix(const ulo_kernels &k, int16_t dry, int16_t wet, const segment &s, uint32_t len) {
    if constexpr (kShelf && kDamp) {
        k.ambience_lines(s.l[0], s.l[1], s.l[2], s.l[3], s.p, s.q, s.tap, len);
        k.ambience_mix_shelved(s.x, s.y, s.p, s.q, s.tap, dry, wet, len);
    } else if constexpr (kShelf) {
        // The lines read the shelf outputs, so the pair can be mixed
        // first, with the raw tap still in line 0.
        k.ambience_mix_shelved(s.x, s.y, s.p, s.q, s.l[0], dry, wet, len);
        k.ambience_lines(s.l[0], s.l[1], s.l[2], s.l[3], s.p, s.q, s.l[0], len);
    } else if constexpr (kDamp) {
        k.ambience_lines(s.l[0], s.l[1], s.l[2], s.l[3], s.x, s.y, s.tap, len);
        k.ambience_mix(s.x, s.y, s.tap, dry, wet, len);
    } else {
        // The lines read the pair and the mix the raw tap: keep a copy.
        std::memcpy(s.tap, s.l[0], len * sizeof(int32_t));
        k.ambience_lines(s.l[0], s.l[1], s.l[2], s.l[3], s.x, s.y, s.tap, len);
        k.ambience_mix(s.x, s.y, s.tap, dry, wet, len);
    }
}

// The position after the last index used, from 1 to N; only read masked.
int32_t ring_pos_after(int32_t pos, int32_t frames, int32_t mask) { return add32(add32(pos, frames - 1) & mask, 1); }

// The network for one path. kShelf filters the inputs of the lines and
// mixes half of what the shelf removed into the wet term; kDamp low-passes
// the tap with {d0, d1, d2} and the history {t1, g1}. The histories and
// coefficient sets a variant does not use are neither read nor written.
template <bool kShelf, bool kDamp>
int32_t ambience_run(vs_handle *st, int32_t path, int32_t frames) {
    if (frames <= 0) return 0;
    const path_view v = view_of(st, path);
    const int16_t *const shelf = kShelf ? st->bq_coef : nullptr;
    const int16_t *const damp = kDamp ? st->damp_coef : nullptr;
    const int32_t mask = st->ring_mask;
    const ulo_kernels &k = *st->kernels;

    // Segments of consecutive ring indices: within one, no index comes
    // twice, so the line updates of its frames are independent of each other.
    int32_t tap[kSegment];
    int32_t p[kShelf ? kSegment : 1], q[kShelf ? kSegment : 1];
    const auto n = static_cast<uint32_t>(frames);
    for (uint32_t j = 0; j < n;) {
        const uint32_t i = ring_index(v, j, mask);
        uint32_t len = n - j;
        if (len > run_to_ring_end(i, mask)) len = run_to_ring_end(i, mask);
        if (len > kSegment) len = kSegment;
        const segment s = segment_of(v, j, i, tap, p, q);
        if constexpr (kShelf && kDamp) {
            k.shelf_damp(s.p, s.q, s.x, s.y, v.shelf_l, v.shelf_r, shelf, s.tap, s.l[0], v.damp_hist, damp, len);
        } else if constexpr (kShelf) {
            k.shelf_pair(s.p, s.q, s.x, s.y, v.shelf_l, v.shelf_r, shelf, len);
        } else if constexpr (kDamp) {
            k.damp(s.tap, s.l[0], v.damp_hist, damp, len);
        }
        lines_and_mix<kShelf, kDamp>(k, v.dry, v.wet, s, len);
        j += len;
    }
    st->ring_pos[path != 0 ? 1 : 0] = ring_pos_after(v.pos, frames, mask);
    return 0;
}

// Both paths over the same frames, segment by segment, with the recursive
// filters of the two in one kernel call. The paths share no writable word,
// so this is the one-path network run for path 1 and then for path 0.
// The common case is one segment; the pointers are read from the record
// where a segment needs them rather than copied into views first (a copy
// that, with the kernel calls in between, only moves words to the stack).
template <bool kShelf, bool kDamp>
int32_t ambience_run_both(vs_handle *st, int32_t frames) {
    if (frames <= 0) return 0;
    const int16_t *const shelf = kShelf ? st->bq_coef : nullptr;
    const int16_t *const damp = kDamp ? st->damp_coef : nullptr;
    const int32_t mask = st->ring_mask;
    const int32_t pos[2] = {st->ring_pos[1], st->ring_pos[0]};
    const ulo_kernels &k = *st->kernels;

    int32_t tap[2][kSegment];
    int32_t p[2][kShelf ? kSegment : 1], q[2][kShelf ? kSegment : 1];
    // Path 1's filter arrays first, then path 0's; the histories stay.
    ambience_filter_path f[2];
    for (int t = 0; t < 2; ++t) {
        const int p1 = 1 - t;
        f[t].p = p[t], f[t].q = q[t], f[t].g = tap[t];
        f[t].hist_l = st->bq_state[2 * p1], f[t].hist_r = st->bq_state[2 * p1 + 1];
        f[t].dhist = &st->damp_state[2 * p1];
    }
    const auto n = static_cast<uint32_t>(frames);
    for (uint32_t j = 0; j < n;) {
        // Each path's ring position is its own, so a segment ends where
        // either path reaches the end of its ring.
        uint32_t i[2], len = n - j;
        for (int t = 0; t < 2; ++t) {
            i[t] = static_cast<uint32_t>(add32(pos[t], static_cast<int32_t>(j)) & mask);
            if (len > run_to_ring_end(i[t], mask)) len = run_to_ring_end(i[t], mask);
        }
        if (len > kSegment) len = kSegment;
        for (int t = 0; t < 2; ++t) {
            const int p1 = 1 - t;
            f[t].x = st->ch_buf[2 * p1] + HIST_LEN + j;
            f[t].y = st->ch_buf[2 * p1 + 1] + HIST_LEN + j;
            f[t].h = st->ring_buf[4 * p1] + i[t];
        }
        k.ambience_filters(&f[0], &f[1], shelf, damp, len);
        for (int t = 0; t < 2; ++t) {
            const int p1 = 1 - t;
            int32_t *const *const line = &st->ring_buf[4 * p1];
            const segment s{st->ch_buf[2 * p1] + HIST_LEN + j,
                            st->ch_buf[2 * p1 + 1] + HIST_LEN + j,
                            {line[0] + i[t], line[1] + i[t], line[2] + i[t], line[3] + i[t]},
                            tap[t],
                            p[t],
                            q[t]};
            lines_and_mix<kShelf, kDamp>(k, st->dry_gain[p1], st->wet_gain[p1], s, len);
        }
        j += len;
    }
    st->ring_pos[1] = ring_pos_after(pos[0], frames, mask);
    st->ring_pos[0] = ring_pos_after(pos[1], frames, mask);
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

ambience_both_fn ambience_both_paths(ambience_stage_fn stage) {
    if (stage == ambience_damped) return ambience_run_both<false, true>;
    if (stage == ambience_shelved) return ambience_run_both<true, false>;
    if (stage == ambience_shelved_damped) return ambience_run_both<true, true>;
    return nullptr;
}

}  // namespace ulo
