// ramp.cpp - ulo_vs_ramp_up, ulo_vs_ramp_down and ulo_vs_get_ramp_status:
// start or turn around a fade; ulo_vs_process applies it.

#include "api/ready.h"
#include "core/say.h"

extern "C" {

int32_t ulo_vs_ramp_up(void *handle) {
    if (!ulo::effect_ready(handle)) {
        ulo::say("[ulo_vs_ramp_up] handle is not initialized!");
        return 1;
    }
    auto *st = static_cast<ulo::vs_handle *>(handle);
    const int32_t was = st->ramp_state;
    st->ramp_state = ulo::kRampUp;
    if (was == ulo::kRampSteady) st->ramp_gain = 0;
    return 0;
}

int32_t ulo_vs_ramp_down(void *handle) {
    if (!ulo::effect_ready(handle)) {
        ulo::say("[ulo_vs_ramp_down] handle is not initialized!");
        return 1;
    }
    auto *st = static_cast<ulo::vs_handle *>(handle);
    if (st->ramp_state == ulo::kRampSteady) st->ramp_gain = 4095;  // not 4096
    st->ramp_state = ulo::kRampDown;
    return 0;
}

int32_t ulo_vs_get_ramp_status(void *handle) {
    if (!ulo::effect_ready(handle)) {
        ulo::say("[ulo_vs_get_ramp_status] handle is not initialized!");
        return ulo::kRampSteady;
    }
    return static_cast<ulo::vs_handle *>(handle)->ramp_state;
}

}  // extern "C"
