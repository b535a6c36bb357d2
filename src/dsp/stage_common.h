// stage_common.h - small helpers shared by the signal stages.
#pragma once

#include <cstdint>

#include "core/vs_handle.h"

namespace ulo {

// Q15 gain of the back-centre and side channels in the down-mix and of the
// rear pair in the multichannel mixer, about 0.70697.
inline constexpr int16_t HALF_POWER_GAIN = 23166;

// Frame 0 of the current block in channel buffer k (word HIST_LEN).
inline int32_t *block_area(vs_handle *st, int k) { return st->ch_buf[k] + HIST_LEN; }

// sur_enh is 0 or 1 (mode selection stores nothing else), and the stages
// shift by it. Whatever the field holds, the count is taken as unsigned and
// limited to 31, so the shift stays defined.
constexpr int sur_shift(int32_t sur_enh) {
    const auto n = static_cast<uint32_t>(sur_enh);
    return n > 31u ? 31 : static_cast<int>(n);
}

}  // namespace ulo
