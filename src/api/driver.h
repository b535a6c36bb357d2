// driver.h - the interface layer's own stages and the per-block steps the
// driver runs.
#pragma once

#include <cstdint>

#include "api/vs_handle.h"

namespace ulo {

// The no-op stage, one overload per slot type: does nothing, returns 0.
int32_t stage_nop(vs_handle *st, const int32_t *in, int32_t frames);
int32_t stage_nop(vs_handle *st, int32_t path, int32_t frames);
int32_t stage_nop(vs_handle *st, int32_t *out, int32_t azim, int32_t frames);
int32_t stage_nop(vs_handle *st);

// Pass-through output stage: copies frames stereo frames from in to out
// (which may overlap). Refuses, with a message and result 1, any channel
// count other than 2, leaving out as it was.
int32_t bypass_out(vs_handle *st, const int32_t *in, int32_t *out, int32_t frames);

// Runs the stage slots and the ramp on one block of at most MAX_FRAMES
// frames: 0, or 1 (after the message) when proc_ch is above 2.
int32_t process_block(vs_handle *st, const int32_t *in, int32_t *out, int32_t frames);

// The output fade: scales the frames stereo frames of out by the ramp gain,
// moving it one step per frame, and ends the fade at the block's end.
void ramp_apply(vs_handle *st, int32_t *out, int32_t frames);

}  // namespace ulo
