// kernels_c.cpp - the portable reference kernels: plain scalar code, the
// definition every twin is tested against.
#include "kernels/kernels.h"

#include <cstddef>

#include "kernels/fixed.h"

namespace ulo {

void shuffle_c(int32_t *left, int32_t *right, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) {
        const int32_t l = left[i];
        const int32_t r = right[i];
        left[i] = add32(l, r);
        right[i] = sub32(l, r);
    }
}

void shuffler_fir_c(int32_t *out_l, int32_t *out_r, const int32_t *sum, const int32_t *diff,
                    const int16_t *sc, const int16_t *dc, int32_t taps, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) {
        const int32_t *x = sum + i;
        const int32_t *y = diff + i;
        int32_t s = 0;
        int32_t d = 0;
        for (int32_t k = 0; k < taps; ++k) {
            s = add32(s, mul32x16_hi(x[-2 * k], sc[k]));
            d = add32(d, mul32x16_hi(y[-2 * k], dc[k]));
        }
        out_l[i] = shl32(sub32(s, d), 1);
        out_r[i] = shl32(add32(s, d), 1);
    }
}

namespace {
constexpr int32_t low_sum_bound(int16_t c) {
    const int32_t v = c;
    return ((v < 0 ? -v : v) + 1) >> 1;
}
}  // namespace

bool fir_low_sums_fit_c(const int16_t *c, int32_t taps) {
    int32_t even = 0, odd = 0;
    int32_t k = 0;
    for (; k + 2 <= taps; k += 2) even += low_sum_bound(c[k]), odd += low_sum_bound(c[k + 1]);
    if (k < taps) even += low_sum_bound(c[k]);
    return even <= 32767 && odd <= 32767;
}

void shuffler_fir_fitting_c(int32_t *out_l, int32_t *out_r, const int32_t *sum, const int32_t *diff,
                            const int16_t *sc, const int16_t *dc, int32_t taps, uint32_t n) {
    shuffler_fir_c(out_l, out_r, sum, diff, sc, dc, taps, n);
}

void ambience_lines_c(int32_t *l0, int32_t *l1, int32_t *l2, int32_t *l3, const int32_t *p,
                      const int32_t *q, const int32_t *t, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) {
        const int32_t tap = t[i];
        const int32_t r1 = l1[i];
        const int32_t r2 = l2[i];
        const int32_t r3 = l3[i];
        l0[i] = add32(add32(p[i], q[i]), r1 >> 1);
        l1[i] = add32(sub32(p[i], q[i]), r2 >> 1);
        l2[i] = add32(sub32(q[i], p[i]), r3 >> 1);
        l3[i] = sub32(sub32(tap >> 2, p[i]), q[i]);
    }
}

void ambience_mix_c(int32_t *left, int32_t *right, const int32_t *t, int16_t dry, int16_t wet,
                    uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) {
        const int32_t w = q15_mul(t[i], wet);
        left[i] = add32(q15_mul(left[i], dry), w);
        right[i] = sub32(q15_mul(right[i], dry), w);
    }
}

void ambience_mix_shelved_c(int32_t *left, int32_t *right, const int32_t *p, const int32_t *q,
                            const int32_t *t, int16_t dry, int16_t wet, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) {
        const int32_t x = left[i];
        const int32_t y = right[i];
        left[i] = add32(q15_mul(x, dry), q15_mul(add32(t[i], sub32(x, p[i]) >> 1), wet));
        right[i] = add32(q15_mul(y, dry), q15_mul(sub32(sub32(y, q[i]) >> 1, t[i]), wet));
    }
}

void shelf_pair_c(int32_t *p, int32_t *q, const int32_t *x, const int32_t *y, int32_t *hist_l,
                  int32_t *hist_r, const int16_t *c, uint32_t n) {
    int32_t lx1 = hist_l[0], lx2 = hist_l[1], ly1 = hist_l[2], ly2 = hist_l[3];
    int32_t rx1 = hist_r[0], rx2 = hist_r[1], ry1 = hist_r[2], ry2 = hist_r[3];
    for (uint32_t i = 0; i < n; ++i) {
        const int32_t lx = x[i];
        const int32_t rx = y[i];
        int32_t ly = q15_mul(lx, c[0]);
        ly = add32(ly, q15_mul(lx1, c[1]));
        ly = add32(ly, q15_mul(lx2, c[2]));
        ly = add32(ly, q15_mul(ly1, c[3]));
        ly = add32(ly, q15_mul(ly2, c[4]));
        int32_t ry = q15_mul(rx, c[0]);
        ry = add32(ry, q15_mul(rx1, c[1]));
        ry = add32(ry, q15_mul(rx2, c[2]));
        ry = add32(ry, q15_mul(ry1, c[3]));
        ry = add32(ry, q15_mul(ry2, c[4]));
        lx2 = lx1;
        lx1 = lx;
        ly2 = ly1;
        ly1 = ly;
        rx2 = rx1;
        rx1 = rx;
        ry2 = ry1;
        ry1 = ry;
        p[i] = ly;
        q[i] = ry;
    }
    hist_l[0] = lx1, hist_l[1] = lx2, hist_l[2] = ly1, hist_l[3] = ly2;
    hist_r[0] = rx1, hist_r[1] = rx2, hist_r[2] = ry1, hist_r[3] = ry2;
}

void damp_c(int32_t *g, const int32_t *h, int32_t *hist, const int16_t *d, uint32_t n) {
    int32_t t1 = hist[0];
    int32_t g1 = hist[1];
    for (uint32_t i = 0; i < n; ++i) {
        const int32_t tap = h[i];
        g1 = add32(add32(q15_mul(tap, d[0]), q15_mul(t1, d[1])), q15_mul(g1, d[2]));
        t1 = tap;
        g[i] = g1;
    }
    hist[0] = t1;
    hist[1] = g1;
}

void shelf_damp_c(int32_t *p, int32_t *q, const int32_t *x, const int32_t *y, int32_t *hist_l,
                  int32_t *hist_r, const int16_t *c, int32_t *g, const int32_t *h, int32_t *dhist,
                  const int16_t *d, uint32_t n) {
    shelf_pair_c(p, q, x, y, hist_l, hist_r, c, n);
    damp_c(g, h, dhist, d, n);
}

void ambience_filters_c(const ambience_filter_path *a, const ambience_filter_path *b,
                        const int16_t *c, const int16_t *d, uint32_t n) {
    const ambience_filter_path *const paths[] = {a, b};
    for (const ambience_filter_path *f : paths) {
        if (c != nullptr) shelf_pair_c(f->p, f->q, f->x, f->y, f->hist_l, f->hist_r, c, n);
        if (d != nullptr) damp_c(f->g, f->h, f->dhist, d, n);
    }
}

namespace {

// A working value as an output word: sat24, then << 8 (low 8 bits zero).
constexpr int32_t to_output(int32_t o) { return shl32(sat24(o), 8); }

constexpr int32_t stereo_channel(const stereo_mix_gains &g, int32_t front, int32_t rear_same,
                                 int32_t rear_opposite, int32_t delayed) {
    const int32_t t = add32(q15_mul(rear_same, g.same), q15_mul(rear_opposite, g.opposite));
    const int32_t u = add32(front, shl32(t, g.shift)) >> g.shift;
    const int32_t s = add32(q15_mul(u, g.front), q15_mul(delayed, g.direct));
    const int32_t w = q15_mul(shl32(s, 1), g.level);
    return to_output(q15_mul(w, g.post));
}

constexpr int32_t multich_channel(int16_t rear_gain, int16_t post, int32_t front, int32_t rear,
                                  int32_t centre_lfe) {
    const int32_t f = add32(q15_mul(rear, rear_gain), front);
    return to_output(q15_mul(add32(shl32(f, 1), centre_lfe), post));
}

// The multichannel mix; with kLfe the LFE plane d5 joins the centre.
template <bool kLfe>
void multich_block(int32_t *out, const mix_planes &m, int16_t rear_gain, int16_t post, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) {
        int32_t c = q15_mul(m.d4[i], HALF_POWER_GAIN);
        if constexpr (kLfe) c = add32(c, m.d5[i]);
        out[2 * i] = multich_channel(rear_gain, post, m.b0[i], m.b2[i], c);
        out[2 * i + 1] = multich_channel(rear_gain, post, m.b1[i], m.b3[i], c);
    }
}

}  // namespace

void mix_stereo_c(int32_t *out, const mix_planes *m, const stereo_mix_gains *g, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) {
        out[2 * i] = stereo_channel(*g, m->b0[i], m->b2[i], m->b3[i], m->d4[i]);
        out[2 * i + 1] = stereo_channel(*g, m->b1[i], m->b3[i], m->b2[i], m->d5[i]);
    }
}

void mix_multich_c(int32_t *out, const mix_planes *m, int16_t rear_gain, int16_t post, uint32_t n) {
    if (m->d5 != nullptr)
        multich_block<true>(out, *m, rear_gain, post, n);
    else
        multich_block<false>(out, *m, rear_gain, post, n);
}

void split_stereo_c(int32_t *const *dst, const int32_t *in, int16_t same, int16_t opposite,
                    int32_t shift, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) {
        const int32_t l = in[2 * i] >> 8;
        const int32_t r = in[2 * i + 1] >> 8;
        dst[0][i] = l;
        dst[4][i] = l;
        dst[1][i] = r;
        dst[5][i] = r;
        dst[2][i] = shl32(sub32(q15_mul(l, same), q15_mul(r, opposite)), shift);
        dst[3][i] = shl32(sub32(q15_mul(r, same), q15_mul(l, opposite)), shift);
    }
}

namespace {

// The down-mix with the layout's shape fixed at compile time, so the frame
// loop tests nothing: kPhantom (no FC), kBack (a back pair), kSide (0 none,
// +1 added, -1 subtracted), kLfe.
template <bool kPhantom, bool kBack, int kSide, bool kLfe>
void downmix_block(int32_t *const *dst, const int32_t *in, const downmix_layout &d, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) {
        const int32_t *const f = in + static_cast<size_t>(i) * static_cast<size_t>(d.stride);
        dst[0][i] = f[0] >> 8;
        dst[1][i] = f[1] >> 8;
        dst[4][i] = kPhantom ? add32(f[0] >> 9, f[1] >> 9) : f[d.fc] >> 8;
        int32_t rear_l = kBack ? f[d.bl] >> 8 : 0;
        int32_t rear_r = kBack ? f[d.br] >> 8 : 0;
        if constexpr (kSide != 0) {
            const int32_t side_l = q15_mul(f[d.sl] >> 8, HALF_POWER_GAIN);
            const int32_t side_r = q15_mul(f[d.sr] >> 8, HALF_POWER_GAIN);
            rear_l = kSide > 0 ? add32(rear_l, side_l) : sub32(rear_l, side_l);
            rear_r = kSide > 0 ? add32(rear_r, side_r) : sub32(rear_r, side_r);
        }
        dst[2][i] = rear_l;
        dst[3][i] = rear_r;
        if constexpr (kLfe) dst[5][i] = f[d.lfe] >> 9;
    }
}

template <bool kPhantom, bool kBack, int kSide>
void downmix_lfe(int32_t *const *dst, const int32_t *in, const downmix_layout &d, uint32_t n) {
    if (d.lfe >= 0)
        downmix_block<kPhantom, kBack, kSide, true>(dst, in, d, n);
    else
        downmix_block<kPhantom, kBack, kSide, false>(dst, in, d, n);
}

template <bool kPhantom, bool kBack>
void downmix_side(int32_t *const *dst, const int32_t *in, const downmix_layout &d, uint32_t n) {
    if (d.sl < 0)
        downmix_lfe<kPhantom, kBack, 0>(dst, in, d, n);
    else if (d.side_sign > 0)
        downmix_lfe<kPhantom, kBack, 1>(dst, in, d, n);
    else
        downmix_lfe<kPhantom, kBack, -1>(dst, in, d, n);
}

}  // namespace

void downmix_c(int32_t *const *dst, const int32_t *in, const downmix_layout *l, uint32_t n) {
    const downmix_layout d = *l;
    if (d.fc < 0)
        d.bl >= 0 ? downmix_side<true, true>(dst, in, d, n) : downmix_side<true, false>(dst, in, d, n);
    else
        d.bl >= 0 ? downmix_side<false, true>(dst, in, d, n) : downmix_side<false, false>(dst, in, d, n);
}

void move_words_c(int32_t *dst, const int32_t *src, uint32_t count) {
    uint32_t i = 0;
    for (; i + 8 <= count; i += 8) {
        const int32_t w0 = src[i], w1 = src[i + 1], w2 = src[i + 2], w3 = src[i + 3];
        const int32_t w4 = src[i + 4], w5 = src[i + 5], w6 = src[i + 6], w7 = src[i + 7];
        dst[i] = w0, dst[i + 1] = w1, dst[i + 2] = w2, dst[i + 3] = w3;
        dst[i + 4] = w4, dst[i + 5] = w5, dst[i + 6] = w6, dst[i + 7] = w7;
    }
    for (; i < count; ++i) dst[i] = src[i];
}

const ulo_kernels kernels_c = {
    .name = "c",
    .shuffle = shuffle_c,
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

}  // namespace ulo
