// guard.h - recognising a handle that a successful ulo_vs_init prepared.
//
// Init writes init_mark last, as a value tied to the block's own address, so
// raw memory, a block whose init failed (the state is zeroed first) and a
// copy of a prepared block moved elsewhere (its pointers would be stale) are
// all refused. A misaligned block is refused before any field is read.
#pragma once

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

// True when handle is non-null and aligned, carries the mark of a successful
// init and holds a channel count the effect supports (a record partly
// overwritten since is refused rather than divided by zero).
inline bool handle_ready(const void *handle) {
    if (handle == nullptr || !handle_aligned(handle)) return false;
    const auto *st = static_cast<const vs_handle *>(handle);
    return st->init_mark == init_mark_for(handle) && channel_count_supported(st->ch_num);
}

}  // namespace ulo
