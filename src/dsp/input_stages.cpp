// input_stages.cpp - stereo split and the five multichannel down-mixes.
//
// Every stage reads one interleaved frame at a time and writes word
// HIST_LEN + i of the buffers it fills; history words are never touched.
// Host samples carry the signal in their top 24 bits: full level is s >> 8,
// half level s >> 9 (arithmetic, so both floor).
#include "dsp/input_stages.h"

#include "dsp/stage_common.h"
#include "kernels/fixed.h"
#include "kernels/kernels.h"

namespace ulo {
namespace {

constexpr int32_t full_level(int32_t s) { return s >> 8; }
constexpr int32_t half_level(int32_t s) { return s >> 9; }

// A back-centre or side sample at HALF_POWER_GAIN, from its host sample.
constexpr int32_t half_power(int32_t s) { return q15_mul(full_level(s), HALF_POWER_GAIN); }

// One interleaved input frame. Channels are addressed by their position in
// the layout without LFE; with LFE every channel from lfe_pos on sits one
// word further, and the LFE sample itself is at lfe_pos.
template <bool kLfe>
struct InFrame {
    const int32_t *s;
    int32_t lfe_pos;
    int32_t at(int32_t pos) const { return s[kLfe && pos >= lfe_pos ? pos + 1 : pos]; }
};

// The block areas of the six channel buffers, in ch_buf order.
struct ChannelBlocks {
    int32_t *front_l, *front_r, *rear_l, *rear_r, *direct_l, *direct_r;
    explicit ChannelBlocks(vs_handle *st)
        : front_l(block_area(st, 0)), front_r(block_area(st, 1)), rear_l(block_area(st, 2)),
          rear_r(block_area(st, 3)), direct_l(block_area(st, 4)), direct_r(block_area(st, 5)) {}
};

// What a down-mix makes of one frame (the LFE word is handled separately).
struct Downmix {
    int32_t centre;  // ch_buf[4]
    int32_t rear_l;  // ch_buf[2]
    int32_t rear_r;  // ch_buf[3]
};

// Runs a down-mix over the block. stride is the frame size without LFE;
// mix(frame) yields the centre and the rear pair; the front pair is always
// FL >> 8, FR >> 8 (positions 0 and 1), and with LFE ch_buf[5] gets LFE >> 9.
// Without LFE ch_buf[5] is never written.
template <bool kLfe, class Mix>
void downmix_block(vs_handle *st, const int32_t *in, int32_t frames, int32_t stride,
                   int32_t lfe_pos, Mix mix) {
    const int32_t step = kLfe ? stride + 1 : stride;
    const ChannelBlocks out(st);
    for (int32_t i = 0; i < frames; ++i) {
        const InFrame<kLfe> f{in + static_cast<ptrdiff_t>(i) * step, lfe_pos};
        const Downmix d = mix(f);
        out.front_l[i] = full_level(f.at(0));
        out.front_r[i] = full_level(f.at(1));
        out.direct_l[i] = d.centre;
        out.rear_l[i] = d.rear_l;
        out.rear_r[i] = d.rear_r;
        if constexpr (kLfe) out.direct_r[i] = half_level(f.s[lfe_pos]);
    }
}

// Tests the LFE bit once and runs the matching variant. mix is a generic
// lambda so that it serves both InFrame types.
template <class Mix>
int32_t downmix(vs_handle *st, const int32_t *in, int32_t frames, int32_t stride,
                int32_t lfe_pos, Mix mix) {
    if (frames <= 0) return 0;
    if ((st->ch_mask & kMaskLfe) != 0)
        downmix_block<true>(st, in, frames, stride, lfe_pos, mix);
    else
        downmix_block<false>(st, in, frames, stride, lfe_pos, mix);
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
    return downmix(st, in, frames, 4, 2, [](const auto &f) {
        return Downmix{add32(half_level(f.at(0)), half_level(f.at(1))), full_level(f.at(2)),
                       full_level(f.at(3))};
    });
}

// FL FR FC [LFE] BC. Both rear buffers carry the back centre at
// HALF_POWER_GAIN.
int32_t downmix_surround(vs_handle *st, const int32_t *in, int32_t frames) {
    return downmix(st, in, frames, 4, 3, [](const auto &f) {
        const int32_t c = half_power(f.at(3));
        return Downmix{full_level(f.at(2)), c, c};
    });
}

// FL FR FC [LFE] BL BR.
int32_t downmix_5_1(vs_handle *st, const int32_t *in, int32_t frames) {
    return downmix(st, in, frames, 5, 3, [](const auto &f) {
        return Downmix{full_level(f.at(2)), full_level(f.at(3)), full_level(f.at(4))};
    });
}

// FL FR FC [LFE] BL BR BC. The back centre at HALF_POWER_GAIN is
// subtracted from both back channels.
int32_t downmix_6_1(vs_handle *st, const int32_t *in, int32_t frames) {
    return downmix(st, in, frames, 6, 3, [](const auto &f) {
        const int32_t c = half_power(f.at(5));
        return Downmix{full_level(f.at(2)), sub32(full_level(f.at(3)), c),
                       sub32(full_level(f.at(4)), c)};
    });
}

// FL FR FC [LFE] BL BR SL SR. Each side channel at HALF_POWER_GAIN is
// subtracted from the back channel of its side; the result may leave the
// 24-bit range and is not clamped.
int32_t downmix_7_1(vs_handle *st, const int32_t *in, int32_t frames) {
    return downmix(st, in, frames, 7, 3, [](const auto &f) {
        return Downmix{full_level(f.at(2)), sub32(full_level(f.at(3)), half_power(f.at(5))),
                       sub32(full_level(f.at(4)), half_power(f.at(6)))};
    });
}

}  // namespace ulo
