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
#include "dsp/input_stages.h"
#include "dsp/sur_shift.h"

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
    const int32_t dly = st->dly;
    const int32_t *const b0 = st->ch_buf[0] + HIST_LEN;
    const int32_t *const b1 = st->ch_buf[1] + HIST_LEN;
    const int32_t *const b2 = st->ch_buf[2] + HIST_LEN;
    const int32_t *const b3 = st->ch_buf[3] + HIST_LEN;
    const int32_t *const d4 = st->ch_buf[4] + (HIST_LEN - dly);
    const int32_t *const d5 = st->ch_buf[5] + (HIST_LEN - dly);
    for (int32_t i = 0; i < frames; ++i) {
        out[2 * i] = stereo_channel(g, b0[i], b2[i], b3[i], d4[i]);
        out[2 * i + 1] = stereo_channel(g, b1[i], b3[i], b2[i], d5[i]);
    }
    advance_delay_line(st->ch_buf[4], dly, frames);
    advance_delay_line(st->ch_buf[5], dly, frames);
    return 0;
}

int32_t mix_multich_out(vs_handle *st, const int32_t * /*in*/, int32_t *out, int32_t frames) {
    if (frames <= 0) return 0;
    const int16_t rear_gain = st->sur_enh != 0 ? st->cross_direct : HALF_POWER_GAIN;
    const int16_t post = st->post_gain;
    const bool lfe = (st->ch_mask & kMaskLfe) != 0;
    const int32_t dly = st->dly;
    const int32_t *const b0 = st->ch_buf[0] + HIST_LEN;
    const int32_t *const b1 = st->ch_buf[1] + HIST_LEN;
    const int32_t *const b2 = st->ch_buf[2] + HIST_LEN;
    const int32_t *const b3 = st->ch_buf[3] + HIST_LEN;
    const int32_t *const d4 = st->ch_buf[4] + (HIST_LEN - dly);
    if (lfe) {
        const int32_t *const d5 = st->ch_buf[5] + (HIST_LEN - dly);
        for (int32_t i = 0; i < frames; ++i) {
            const int32_t c = add32(q15_mul(d4[i], HALF_POWER_GAIN), d5[i]);
            out[2 * i] = multich_channel(rear_gain, post, b0[i], b2[i], c);
            out[2 * i + 1] = multich_channel(rear_gain, post, b1[i], b3[i], c);
        }
    } else {
        for (int32_t i = 0; i < frames; ++i) {
            const int32_t c = q15_mul(d4[i], HALF_POWER_GAIN);
            out[2 * i] = multich_channel(rear_gain, post, b0[i], b2[i], c);
            out[2 * i + 1] = multich_channel(rear_gain, post, b1[i], b3[i], c);
        }
    }
    advance_delay_line(st->ch_buf[4], dly, frames);
    if (lfe) advance_delay_line(st->ch_buf[5], dly, frames);
    return 0;
}

}  // namespace ulo
