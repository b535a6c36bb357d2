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
        int32_t group[8];
        std::memcpy(group, src + i, sizeof group);
        std::memcpy(dst + i, group, sizeof group);
    }
    for (; i < count; ++i) dst[i] = src[i];
}

// Copies count words between disjoint ranges: short blocks inline, eight
// words at a time, long ones through memcpy.
inline void copy_words(int32_t *dst, const int32_t *src, int32_t count) {
    if (count > 256) {
        std::memcpy(dst, src, static_cast<size_t>(count) * sizeof(int32_t));
        return;
    }
    move_words_down(dst, src, count);  // the group order is right for any disjoint pair
}

}  // namespace ulo
