// mode_select.h - mode selection: derives gains, delays and coefficient
// references from the per-mode params and fills the stage slots.
#pragma once

#include <cstdint>

#include "core/vs_handle.h"

namespace ulo {

// The whole of ulo_vs_set_mode without the handle guard; ulo_vs_init runs it
// before the handle is marked as prepared. A refused selection (1, after its
// message) writes nothing.
int32_t select_mode(vs_handle *st, int32_t mode);

// The fields that come from the coefficient tables still hold table values:
// a ring mask of the ring sizes, and the binaural tap count and skip of the
// bank for the record's sampling rate. A few compares, made on every call.
bool selection_matches_tables(const vs_handle *st);

}  // namespace ulo
