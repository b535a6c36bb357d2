// chain.h - one block through the stage slots, in their fixed order, and
// the fade ramp.
#pragma once

#include <cstdint>

#include "core/vs_handle.h"

namespace ulo {

// Runs the stage slots and the ramp on one block of at most MAX_FRAMES
// frames: 0, or 1 (after the message) when proc_ch is above 2, in which
// case only the input stage has run.
int32_t process_block(vs_handle *st, const int32_t *in, int32_t *out, int32_t frames);

}  // namespace ulo
