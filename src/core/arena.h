// arena.h - the bump allocator that carves every buffer out of the host's
// block, once, at initialisation.
#pragma once

#include <cstdint>

#include "core/vs_handle.h"

namespace ulo {

// Lays the arena record at location and gives it the size - kMamRegion bytes
// that follow the record. 0 on success, 1 (with a message) on failure.
int32_t mem_init(void *location, int32_t size);

// Hands out the next size bytes of the arena, zero-filled, through *place.
// On failure prints a message, leaves *place and the record unchanged and
// returns 1.
int32_t mam_calloc(mam *m, int32_t **place, int32_t size);

}  // namespace ulo
