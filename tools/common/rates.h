// The rates the effect runs at, and the rates each front-end takes.
//
// The effect runs at 44100 or 48000 Hz. A front-end that takes another rate
// resamples it to kEffectRate for the effect and back (the renderer and the
// LV2 plugin, both through common/resample); the others take the two rates
// only (the Android effect, whose framework converts, and the meter).
#pragma once

#include <cstdint>

#include "ulo_vs.h"

namespace ulo_front {

// The rate other rates are resampled to.
inline constexpr int32_t kEffectRate = ULO_VS_RATE_48000;

// True for the rates the effect runs at directly.
constexpr bool effect_takes_rate(int64_t rate) { return rate == ULO_VS_RATE_44100 || rate == ULO_VS_RATE_48000; }

// Rates a front-end takes, resampled where the effect does not take them.
struct rate_range {
    int64_t lowest, highest;  // Hz, both taken
    constexpr bool holds(int64_t rate) const { return rate >= lowest && rate <= highest; }
    constexpr bool holds(double rate) const {
        return rate >= static_cast<double>(lowest) && rate <= static_cast<double>(highest);
    }
};

// Files (the renderer, offline): at most 6 times fewer or 16 times more
// frames than the effect's rate, which the resampler handles well; the top
// takes the highest rates of masters (352.8 to 768 kHz).
inline constexpr rate_range kFileRates{8000, 768000};
// Hosts (the LV2 plugin, in real time): the rates of audio servers and
// interfaces, up to 192 kHz. The rate bridge's latency, its buffers and the
// priming passes start() runs while the host instantiates the plugin grow
// with the rate; the range keeps them to what a host expects of a plugin.
inline constexpr rate_range kHostRates{8000, 192000};

}  // namespace ulo_front
