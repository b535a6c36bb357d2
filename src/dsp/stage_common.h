// stage_common.h - small helpers shared by the signal stages.
#pragma once

#include <cstdint>

#include "core/vs_handle.h"
#include "kernels/kernels.h"  // HALF_POWER_GAIN, shared with the mixing kernels

namespace ulo {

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
