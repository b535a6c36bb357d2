// stage_common.h - small helpers shared by the signal stages.
#pragma once

#include <cstdint>
#include <cstring>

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

// Moves count words down from src to dst (dst below src; the ranges may
// overlap). Eight words at a time, each group read before it is stored, so
// no store reaches a word not yet read. Inline: the moves are short history
// windows, where a library call costs more than the copy.
inline void move_words_down(int32_t *dst, const int32_t *src, int32_t count) {
    int32_t i = 0;
    for (; i + 8 <= count; i += 8) {
        const int32_t w0 = src[i], w1 = src[i + 1], w2 = src[i + 2], w3 = src[i + 3];
        const int32_t w4 = src[i + 4], w5 = src[i + 5], w6 = src[i + 6], w7 = src[i + 7];
        dst[i] = w0, dst[i + 1] = w1, dst[i + 2] = w2, dst[i + 3] = w3;
        dst[i + 4] = w4, dst[i + 5] = w5, dst[i + 6] = w6, dst[i + 7] = w7;
    }
    for (; i < count; ++i) dst[i] = src[i];
}

}  // namespace ulo
