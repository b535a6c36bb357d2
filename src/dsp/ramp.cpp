// ramp.cpp - ramp_apply.
#include "dsp/ramp.h"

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
