// ambience.h - the ambience network: four ring delay lines of one length N
// (ring_mask + 1) per path, read and written at one common index per frame,
// adding a decorrelated reverberant tap to a channel pair in place.
//
// path 0: ch_buf[0..1], ring_buf[0..3], ring_pos[0], damp_state[0..1], bq_state[0..1], gains [0]
// path 1: ch_buf[2..3], ring_buf[4..7], ring_pos[1], damp_state[2..3], bq_state[2..3], gains [1]
//
// Rewrites block words HIST_LEN .. HIST_LEN + frames - 1 of the pair only.
// Everything wraps at 32 bits, nothing saturates. Always returns 0.
#pragma once

#include <cstdint>

#include "core/vs_handle.h"

namespace ulo {

int32_t ambience_plain(vs_handle *st, int32_t path, int32_t frames);
int32_t ambience_damped(vs_handle *st, int32_t path, int32_t frames);
int32_t ambience_shelved(vs_handle *st, int32_t path, int32_t frames);
int32_t ambience_shelved_damped(vs_handle *st, int32_t path, int32_t frames);

// Both paths of a block in one pass: the same words as the stage called for
// path 1 and then for path 0, with the two paths' recursive filters (shelf
// and damping) advanced side by side. For a network with such filters; null
// for any other stage (the plain network has no recursion to share).
using ambience_both_fn = int32_t (*)(vs_handle *st, int32_t frames);
ambience_both_fn ambience_both_paths(ambience_stage_fn stage);

}  // namespace ulo
