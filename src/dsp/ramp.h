// ramp.h - the output fade: a linear gain in 1/4096 steps, one step per
// frame, applied after the output stage.
#pragma once

#include <cstdint>

#include "core/vs_handle.h"

namespace ulo {

// Scales the frames stereo frames of out by the ramp gain, moving it one
// step per frame, and ends the fade at the block's end. Nothing in the
// steady state.
void ramp_apply(vs_handle *st, int32_t *out, int32_t frames);

}  // namespace ulo
