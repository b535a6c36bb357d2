// input_stages.h - the first stage of every block: host samples (top 24 bits
// of 32-bit words) into the six working channel buffers.
//
//   ch_buf[0], ch_buf[1]  front pair (left, right)
//   ch_buf[2], ch_buf[3]  rear pair; for stereo the two side signals
//   ch_buf[4], ch_buf[5]  direct pair; for stereo copies of L and R, for
//                         multichannel the centre and (with LFE) the LFE
//
// Each stage writes block words HIST_LEN .. HIST_LEN + frames - 1 only and
// never a history word. Full-level samples are host >> 8, half-level (LFE,
// the halves of the quad phantom centre) host >> 9; shifts floor. Sums wrap
// at 32 bits; nothing is clamped here. Without the LFE bit the down-mix
// stages never write ch_buf[5]. frames <= 0 writes nothing. Always 0.
#pragma once

#include <cstdint>

#include "core/vs_handle.h"

namespace ulo {

int32_t split_stereo(vs_handle *st, const int32_t *in, int32_t frames);
int32_t downmix_quad(vs_handle *st, const int32_t *in, int32_t frames);
int32_t downmix_surround(vs_handle *st, const int32_t *in, int32_t frames);
int32_t downmix_5_1(vs_handle *st, const int32_t *in, int32_t frames);
int32_t downmix_6_1(vs_handle *st, const int32_t *in, int32_t frames);
int32_t downmix_7_1(vs_handle *st, const int32_t *in, int32_t frames);

}  // namespace ulo
