// ramp.cpp - the output fade: a linear gain in 1/4096 steps, one step per
// frame, applied after the output stage.
#include <cstdio>

#include "api/driver.h"
#include "api/guard.h"

namespace ulo {

void ramp_apply(vs_handle *st, int32_t *out, int32_t frames) {
    if (st->ramp_state == kRampSteady) return;
    int32_t g = st->ramp_gain;
    const bool up = st->ramp_state == kRampUp;
    for (int32_t i = 0; i < frames; ++i) {
        // floor(sample * g / 4096): 64-bit product, arithmetic shift, no
        // saturation (|g| <= 4096 keeps the result within 32 bits).
        out[2 * i] = static_cast<int32_t>((static_cast<int64_t>(out[2 * i]) * g) >> 12);
        out[2 * i + 1] = static_cast<int32_t>((static_cast<int64_t>(out[2 * i + 1]) * g) >> 12);
        if (up) {
            if (g <= 4095) ++g;
        } else if (g > 0) {
            --g;
        }
    }
    // The end of a fade is recognised only here, at the block's end.
    if ((up && g == 4096) || (!up && g == 0)) st->ramp_state = kRampSteady;
    st->ramp_gain = g;
}

}  // namespace ulo

extern "C" {

int32_t ulo_vs_ramp_up(void *handle) {
    if (!ulo::handle_ready(handle)) {
        std::puts("[ulo_vs_ramp_up] handle is not initialized!");
        return 1;
    }
    auto *st = static_cast<ulo::vs_handle *>(handle);
    const int32_t was = st->ramp_state;
    st->ramp_state = ulo::kRampUp;
    if (was == ulo::kRampSteady) st->ramp_gain = 0;
    return 0;
}

int32_t ulo_vs_ramp_down(void *handle) {
    if (!ulo::handle_ready(handle)) {
        std::puts("[ulo_vs_ramp_down] handle is not initialized!");
        return 1;
    }
    auto *st = static_cast<ulo::vs_handle *>(handle);
    if (st->ramp_state == ulo::kRampSteady) st->ramp_gain = 4095;  // not 4096
    st->ramp_state = ulo::kRampDown;
    return 0;
}

int32_t ulo_vs_get_ramp_status(void *handle) {
    if (!ulo::handle_ready(handle)) {
        std::puts("[ulo_vs_get_ramp_status] handle is not initialized!");
        return ulo::kRampSteady;
    }
    return static_cast<ulo::vs_handle *>(handle)->ramp_state;
}

}  // extern "C"
