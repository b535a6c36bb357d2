// mixers.h - the output mixers: processed front and rear pairs plus the
// direct pair taken dly frames late, gains, sat24, interleaved stereo out.
// They also keep the direct pair's delay line (history words
// HIST_LEN - dly .. HIST_LEN - 1 of ch_buf[4] and ch_buf[5]). Always 0.
#pragma once

#include <cstdint>

#include "core/vs_handle.h"

namespace ulo {

int32_t mix_stereo_out(vs_handle *st, const int32_t *in, int32_t *out, int32_t frames);
int32_t mix_multich_out(vs_handle *st, const int32_t *in, int32_t *out, int32_t frames);

}  // namespace ulo
