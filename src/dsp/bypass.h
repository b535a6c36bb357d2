// bypass.h - the two trivial stages: the no-op stage that fills a slot
// whose stage is switched off, and the pass-through output stage.
#pragma once

#include <cstdint>

#include "core/vs_handle.h"

namespace ulo {

// The no-op stage, one overload per slot type: does nothing, returns 0.
int32_t stage_nop(vs_handle *st, const int32_t *in, int32_t frames);
int32_t stage_nop(vs_handle *st, int32_t path, int32_t frames);
int32_t stage_nop(vs_handle *st, int32_t *scratch, int32_t azim, int32_t frames);
int32_t stage_nop(vs_handle *st);

// Pass-through output stage: copies frames stereo frames from in to out
// (which may overlap). Refuses, with a message and result 1, any channel
// count other than 2, leaving out as it was.
int32_t bypass_out(vs_handle *st, const int32_t *in, int32_t *out, int32_t frames);

}  // namespace ulo
