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

}  // namespace ulo
