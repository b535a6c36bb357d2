// input_stages.cpp - stereo split and the five multichannel down-mixes.
//
// Every stage writes word HIST_LEN + i of the buffers it fills, through the
// split and down-mix kernels (kernels/kernels.h); history words are never
// touched. Host samples carry the signal in their top 24 bits: full level
// is s >> 8, half level s >> 9 (arithmetic, so both floor).
#include "dsp/input_stages.h"

#include "dsp/stage_common.h"
#include "kernels/kernels.h"

namespace ulo {
namespace {

// Channel positions of a layout as it is without LFE; -1 for absent.
struct Positions {
    int32_t stride;   // words per frame without LFE
    int32_t lfe_pos;  // where the LFE word sits when the mask has it
    int32_t fc, bl, br, sl, sr;
    int32_t side_sign;
};

// Runs the down-mix kernel with the layout as this handle's mask has it:
// with LFE every channel from lfe_pos on sits one word further and the LFE
// word is at lfe_pos; without it ch_buf[5] is never written. The LFE bit is
// tested once per call.
int32_t downmix(vs_handle *st, const int32_t *in, int32_t frames, const Positions &p) {
    if (frames <= 0) return 0;
    const bool lfe = (st->ch_mask & kMaskLfe) != 0;
    const auto at = [&](int32_t pos) { return pos < 0 ? -1 : (lfe && pos >= p.lfe_pos ? pos + 1 : pos); };
    const downmix_layout l{lfe ? p.stride + 1 : p.stride, at(p.fc), lfe ? p.lfe_pos : -1, at(p.bl), at(p.br),
                           at(p.sl), at(p.sr), p.side_sign};
    int32_t *const dst[6] = {block_area(st, 0), block_area(st, 1), block_area(st, 2),
                             block_area(st, 3), block_area(st, 4), block_area(st, 5)};
    st->kernels->downmix(dst, in, &l, static_cast<uint32_t>(frames));
    return 0;
}

}  // namespace

// FL FR. Front and direct pairs get L and R; the side signals are
// (L * cross_direct - R * cross_gain) << sur_enh and its mirror, the
// difference taken before the shift.
int32_t split_stereo(vs_handle *st, const int32_t *in, int32_t frames) {
    if (frames <= 0) return 0;
    int32_t *const dst[6] = {block_area(st, 0), block_area(st, 1), block_area(st, 2),
                             block_area(st, 3), block_area(st, 4), block_area(st, 5)};
    st->kernels->split_stereo(dst, in, st->cross_direct, st->cross_gain, sur_shift(st->sur_enh),
                              static_cast<uint32_t>(frames));
    return 0;
}

// FL FR [LFE] BL BR. The phantom centre halves each front sample on its own
// before adding: (FL >> 9) + (FR >> 9), which may differ by one from
// (FL + FR) >> 9.
int32_t downmix_quad(vs_handle *st, const int32_t *in, int32_t frames) {
    return downmix(st, in, frames, Positions{4, 2, -1, 2, 3, -1, -1, 1});
}

// FL FR FC [LFE] BC. Both rear buffers carry the back centre at
// HALF_POWER_GAIN.
int32_t downmix_surround(vs_handle *st, const int32_t *in, int32_t frames) {
    return downmix(st, in, frames, Positions{4, 3, 2, -1, -1, 3, 3, 1});
}

// FL FR FC [LFE] BL BR.
int32_t downmix_5_1(vs_handle *st, const int32_t *in, int32_t frames) {
    return downmix(st, in, frames, Positions{5, 3, 2, 3, 4, -1, -1, 1});
}

// FL FR FC [LFE] BL BR BC. The back centre at HALF_POWER_GAIN is
// subtracted from both back channels.
int32_t downmix_6_1(vs_handle *st, const int32_t *in, int32_t frames) {
    return downmix(st, in, frames, Positions{6, 3, 2, 3, 4, 5, 5, -1});
}

// FL FR FC [LFE] BL BR SL SR. Each side channel at HALF_POWER_GAIN is
// subtracted from the back channel of its side; the result may leave the
// 24-bit range and is not clamped.
int32_t downmix_7_1(vs_handle *st, const int32_t *in, int32_t frames) {
    return downmix(st, in, frames, Positions{7, 3, 2, 3, 4, 5, 6, -1});
}

}  // namespace ulo
