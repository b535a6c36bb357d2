// guard.h - recognising a handle that a successful ulo_vs_init prepared.
//
// Init writes init_mark last, as a value tied to the block's own address, so
// raw memory, a block whose init failed (the state is zeroed first) and a
// copy of a prepared block moved elsewhere (its pointers would be stale) are
// all refused.
#pragma once

#include <cstdint>

#include "api/vs_handle.h"

namespace ulo {

inline constexpr uint32_t kInitMagic = 0x554c4f56u;  // "ULOV"

inline uint32_t init_mark_for(const void *handle) {
    const auto addr = reinterpret_cast<uintptr_t>(handle);
    return kInitMagic ^ static_cast<uint32_t>(addr) ^ static_cast<uint32_t>(addr >> 16 >> 16);
}

// True when handle is non-null and carries the mark of a successful init.
inline bool handle_ready(const void *handle) {
    return handle != nullptr &&
           static_cast<const vs_handle *>(handle)->init_mark == init_mark_for(handle);
}

}  // namespace ulo
