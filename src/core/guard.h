// guard.h - recognising a handle that a successful ulo_vs_init prepared.
//
// Init writes init_mark last, as a value tied to the block's own address, so
// raw memory, a block whose init failed (the state is zeroed first) and a
// copy of a prepared block moved elsewhere (its pointers would be stale) are
// all refused. A misaligned block is refused before any field is read, and
// a record whose fields no longer agree (a host writing over it) is refused
// before a stage could follow them out of its buffers.
#pragma once

#include <bit>
#include <cstdint>

#include "core/vs_handle.h"

namespace ulo {

inline constexpr uint32_t kInitMagic = 0x554c4f56u;  // "ULOV"

inline uint32_t init_mark_for(const void *handle) {
    const auto addr = reinterpret_cast<uintptr_t>(handle);
    return kInitMagic ^ static_cast<uint32_t>(addr) ^ static_cast<uint32_t>(addr >> 16 >> 16);
}

// The block's alignment: every buffer carved from it keeps 8-byte alignment.
inline constexpr uintptr_t kHandleAlign = 8;

inline bool handle_aligned(const void *handle) {
    return reinterpret_cast<uintptr_t>(handle) % kHandleAlign == 0;
}

// The channel counts of the accepted layouts; the driver divides the sample
// count by it and steps through the input with it.
inline bool channel_count_supported(int32_t ch_num) { return ch_num == 2 || (ch_num >= 4 && ch_num <= 8); }

// The record's own fields agree with each other and with its block: the
// channel count is the number of bits in the mask, the arena record and
// every buffer sit at their fixed offsets in the block, and the direct
// delay reaches no further back than the history. A field overwritten since
// init would otherwise send a stage outside its buffers.
inline bool record_consistent(const vs_handle *st) {
    if (std::popcount(st->ch_mask) != st->ch_num || st->dly < 0 || st->dly > HIST_LEN) return false;
    const auto *const block = reinterpret_cast<const uint8_t *>(st);
    if (reinterpret_cast<const uint8_t *>(st->mam) != block + kStateRegion) return false;
    const uint8_t *at = block + kStateRegion + kMamRegion;
    for (const int32_t *b : st->ch_buf) {
        if (reinterpret_cast<const uint8_t *>(b) != at) return false;
        at += kChBufBytes;
    }
    for (const int32_t *b : st->ring_buf) {
        if (reinterpret_cast<const uint8_t *>(b) != at) return false;
        at += kRingBytes;
    }
    for (const int32_t *b : st->bq_state) {
        if (reinterpret_cast<const uint8_t *>(b) != at) return false;
        at += kBqStateBytes;
    }
    return true;
}

// True when handle is non-null and aligned, carries the mark of a successful
// init, holds a channel count the effect supports (a record partly
// overwritten since is refused rather than divided by zero) and is
// consistent in itself. The fields that must agree with the coefficient
// tables are checked a floor above (mode/mode_select.h).
inline bool handle_ready(const void *handle) {
    if (handle == nullptr || !handle_aligned(handle)) return false;
    const auto *st = static_cast<const vs_handle *>(handle);
    return st->init_mark == init_mark_for(handle) && channel_count_supported(st->ch_num) &&
           record_consistent(st);
}

}  // namespace ulo
