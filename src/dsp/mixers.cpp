// mixers.cpp - stereo and multichannel output mixers.
//
// Bk is word HIST_LEN + i of ch_buf[k], Dk word HIST_LEN - dly + i: the
// direct pair dly frames late, read from the history for i < dly. Sums and
// shifts wrap at 32 bits; the one clamp is sat24 before the final << 8.
// After the block the direct pair's delay line moves up by frames words.
// Neither mixer reads the host's input block.
#include "dsp/mixers.h"

#include <cstring>

#include "dsp/fixed.h"
#include "dsp/stage_common.h"

namespace ulo {
namespace {

// A working value as an output word: sat24, then << 8 (low 8 bits zero).
constexpr int32_t to_output(int32_t o) { return shl32(sat24(o), 8); }

// Keeps the last dly direct samples in history words HIST_LEN - dly ..
// HIST_LEN - 1, oldest first: moves the dly words that end at the block's
// last frame down by frames words. The ranges overlap when frames < dly;
// memmove reads every source word before it is overwritten.
void advance_delay_line(int32_t *buf, int32_t dly, int32_t frames) {
    if (dly <= 0) return;
    int32_t *const dst = buf + (HIST_LEN - dly);
    std::memmove(dst, dst + frames, static_cast<size_t>(dly) * sizeof(int32_t));
}

// What the mixers read: this block's words of the front and rear pairs and
// the direct pair from HIST_LEN - dly on.
struct MixInputs {
    const int32_t *b0, *b1, *b2, *b3, *d4, *d5;
    explicit MixInputs(vs_handle *st)
        : b0(block_area(st, 0)), b1(block_area(st, 1)), b2(block_area(st, 2)), b3(block_area(st, 3)),
          d4(block_area(st, 4) - st->dly), d5(block_area(st, 5) - st->dly) {}
};

// The stereo mixer's gains, read once per call.
struct StereoGains {
    int16_t same;       // cross_direct
    int16_t opposite;   // cross_gain
    int16_t front;      // 0x7fff - direct_gain, wrapped to 16 bits
    int16_t direct;     // direct_gain
    int16_t level;      // sur_level as a 16-bit value
    int16_t post;       // post_gain
    int shift;          // sur_enh
};

// One output channel of the stereo mixer from its front sample, its own and
// the opposite rear sample and its delayed direct sample.
constexpr int32_t stereo_channel(const StereoGains &g, int32_t front, int32_t rear_same,
                                 int32_t rear_opposite, int32_t delayed) {
    const int32_t t = add32(q15_mul(rear_same, g.same), q15_mul(rear_opposite, g.opposite));
    const int32_t u = add32(front, shl32(t, g.shift)) >> g.shift;
    const int32_t s = add32(q15_mul(u, g.front), q15_mul(delayed, g.direct));
    // (s << 2) * level >> 16, which is q15_mul of s << 1.
    const int32_t w = q15_mul(shl32(s, 1), g.level);
    return to_output(q15_mul(w, g.post));
}

// One output channel of the multichannel mixer: ((rear * a + front) << 1)
// + centre at HALF_POWER_GAIN (+ LFE), times post_gain.
constexpr int32_t multich_channel(int16_t rear_gain, int16_t post, int32_t front, int32_t rear,
                                  int32_t centre_lfe) {
    const int32_t f = add32(q15_mul(rear, rear_gain), front);
    return to_output(q15_mul(add32(shl32(f, 1), centre_lfe), post));
}

// The multichannel mix over a block; with kLfe the LFE word D5 joins the
// centre, without it ch_buf[5] is not read.
template <bool kLfe>
void multich_block(const MixInputs &m, int16_t rear_gain, int16_t post, int32_t *out, int32_t frames) {
    for (int32_t i = 0; i < frames; ++i) {
        int32_t c = q15_mul(m.d4[i], HALF_POWER_GAIN);
        if constexpr (kLfe) c = add32(c, m.d5[i]);
        out[2 * i] = multich_channel(rear_gain, post, m.b0[i], m.b2[i], c);
        out[2 * i + 1] = multich_channel(rear_gain, post, m.b1[i], m.b3[i], c);
    }
}

}  // namespace

int32_t mix_stereo_out(vs_handle *st, const int32_t * /*in*/, int32_t *out, int32_t frames) {
    if (frames <= 0) return 0;
    const StereoGains g{
        st->cross_direct,
        st->cross_gain,
        static_cast<int16_t>(0x7fff - st->direct_gain),
        st->direct_gain,
        static_cast<int16_t>(st->sur_level),
        st->post_gain,
        sur_shift(st->sur_enh),
    };
    const MixInputs m(st);
    for (int32_t i = 0; i < frames; ++i) {
        out[2 * i] = stereo_channel(g, m.b0[i], m.b2[i], m.b3[i], m.d4[i]);
        out[2 * i + 1] = stereo_channel(g, m.b1[i], m.b3[i], m.b2[i], m.d5[i]);
    }
    advance_delay_line(st->ch_buf[4], st->dly, frames);
    advance_delay_line(st->ch_buf[5], st->dly, frames);
    return 0;
}

int32_t mix_multich_out(vs_handle *st, const int32_t * /*in*/, int32_t *out, int32_t frames) {
    if (frames <= 0) return 0;
    const int16_t rear_gain = st->sur_enh != 0 ? st->cross_direct : HALF_POWER_GAIN;
    const int16_t post = st->post_gain;
    const bool lfe = (st->ch_mask & kMaskLfe) != 0;
    if (lfe)
        multich_block<true>(MixInputs(st), rear_gain, post, out, frames);
    else
        multich_block<false>(MixInputs(st), rear_gain, post, out, frames);
    advance_delay_line(st->ch_buf[4], st->dly, frames);
    if (lfe) advance_delay_line(st->ch_buf[5], st->dly, frames);
    return 0;
}

}  // namespace ulo
