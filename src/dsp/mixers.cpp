// mixers.cpp - stereo and multichannel output mixers: the gains and the
// direct pair's delay line around the mixing kernels (kernels/kernels.h).
//
// Bk is word HIST_LEN + i of ch_buf[k], Dk word HIST_LEN - dly + i: the
// direct pair dly frames late, read from the history for i < dly. Sums and
// shifts wrap at 32 bits; the one clamp is sat24 before the final << 8.
// After the block the direct pair's delay line moves up by frames words.
// Neither mixer reads the host's input block.
#include "dsp/mixers.h"


#include "dsp/stage_common.h"
#include "kernels/kernels.h"

namespace ulo {
namespace {

// Keeps the last dly direct samples in history words HIST_LEN - dly ..
// HIST_LEN - 1, oldest first: moves the dly words that end at the block's
// last frame down by frames words. The ranges overlap when frames < dly;
// the move reads every source word before it is overwritten.
void advance_delay_line(const ulo_kernels &k, int32_t *buf, int32_t dly, int32_t frames) {
    if (dly <= 0) return;
    int32_t *const dst = buf + (HIST_LEN - dly);
    k.move_words(dst, dst + frames, static_cast<uint32_t>(dly));
}

// This block's words of the front and rear pairs and the direct pair from
// HIST_LEN - dly on; d5 only where it is read.
mix_planes planes(vs_handle *st, bool with_d5) {
    return mix_planes{block_area(st, 0), block_area(st, 1), block_area(st, 2), block_area(st, 3),
                      block_area(st, 4) - st->dly, with_d5 ? block_area(st, 5) - st->dly : nullptr};
}

}  // namespace

int32_t mix_stereo_out(vs_handle *st, const int32_t * /*in*/, int32_t *out, int32_t frames) {
    if (frames <= 0) return 0;
    const stereo_mix_gains g{
        st->cross_direct,
        st->cross_gain,
        static_cast<int16_t>(0x7fff - st->direct_gain),
        st->direct_gain,
        static_cast<int16_t>(st->sur_level),
        st->post_gain,
        sur_shift(st->sur_enh),
    };
    const mix_planes m = planes(st, true);
    st->kernels->mix_stereo(out, &m, &g, static_cast<uint32_t>(frames));
    advance_delay_line(*st->kernels, st->ch_buf[4], st->dly, frames);
    advance_delay_line(*st->kernels, st->ch_buf[5], st->dly, frames);
    return 0;
}

int32_t mix_multich_out(vs_handle *st, const int32_t * /*in*/, int32_t *out, int32_t frames) {
    if (frames <= 0) return 0;
    const int16_t rear_gain = st->sur_enh != 0 ? st->cross_direct : HALF_POWER_GAIN;
    const int16_t post = st->post_gain;
    const bool lfe = (st->ch_mask & kMaskLfe) != 0;
    const mix_planes m = planes(st, lfe);
    st->kernels->mix_multich(out, &m, rear_gain, post, static_cast<uint32_t>(frames));
    advance_delay_line(*st->kernels, st->ch_buf[4], st->dly, frames);
    if (lfe) advance_delay_line(*st->kernels, st->ch_buf[5], st->dly, frames);
    return 0;
}

}  // namespace ulo
