// hrtf.h - the binaural shuffler filter: a pair's sum and difference each
// through a sparse FIR of hrtf_taps taps spaced two frames apart, then back
// to left and right, in place on the pair's channel buffers.
//
// azim 1: ch_buf[0..1] with hrtf_coef[0..1]; azim 2: ch_buf[2..3] with hrtf_coef[2..3].
// The history words of ch_buf[0..3] are this stage's state; the first
// 2 x frames words of scratch (the host's output block, see
// binaural_stage_fn) hold the new left and right samples before they are
// copied back. Returns 1 (and changes nothing) for
// any other azim, else 0.
#pragma once

#include <cstdint>

#include "core/vs_handle.h"

namespace ulo {

int32_t hrtf_process(vs_handle *st, int32_t *scratch, int32_t azim, int32_t frames);

// hrtf_process for a selection whose four arrays, from hrtf_skip on, all
// pass fir_low_sums_fit_c (kernels/kernels.h) over hrtf_taps taps: the same
// output, without the FIR checking the arrays on every call. Mode selection
// chooses it where that holds.
int32_t hrtf_process_fitting(vs_handle *st, int32_t *scratch, int32_t azim, int32_t frames);

}  // namespace ulo
