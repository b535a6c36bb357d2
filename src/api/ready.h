// ready.h - the check every exported function but init makes first.
#pragma once

#include "core/guard.h"
#include "mode/mode_select.h"

namespace ulo {

// A handle a successful ulo_vs_init prepared, whose record still agrees
// with itself and its block (core/guard.h) and with the coefficient tables.
inline bool effect_ready(const void *handle) {
    return handle_ready(handle) && selection_matches_tables(static_cast<const vs_handle *>(handle));
}

}  // namespace ulo
