// set_mode.cpp - ulo_vs_set_mode: the handle check, then mode selection.

#include "api/ready.h"
#include "core/say.h"
#include "mode/mode_select.h"

extern "C" int32_t ulo_vs_set_mode(void *handle, int32_t mode) {
    if (!ulo::effect_ready(handle)) {
        ulo::say("[ulo_vs_set_mode] handle is not initialized!");
        return 1;
    }
    return ulo::select_mode(static_cast<ulo::vs_handle *>(handle), mode);
}
