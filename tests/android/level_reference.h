// What the front-end layer's level stage makes of the effect's words, for
// the platform hosts' references: the library's output (faded in from the
// first frame with its own fade) times the matched gain of the record and
// strength, the plain down-mix taking the rest of each frame during the
// fade (1 - n / 4096 at frame n), through the true-peak limiter, whose
// look-ahead delays the whole by kLatency frames. From the end of the fade
// on, that is the effect itself at the matched level.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "common/channels.h"
#include "common/level.h"
#include "common/samples.h"
#include "ulo_vs.h"

namespace level_reference {

inline constexpr int kLatency = ulo_front::true_peak_limiter::kLatency;

// The effect's input as the level stage gives it to the library: the
// centre's balance of the matched level (unity for layouts without a centre).
inline std::vector<int32_t> balanced(const std::vector<int32_t> &in, const vs_info &info, int strength) {
    const ulo_front::matched_level ml = ulo_front::matched_level_of(info, 0, strength);
    const int ch = ulo_front::channel_count(info.ch_mask);
    const int centre = (info.ch_mask & ULO_VS_CH_FC) && ch > 2 ? __builtin_popcount(info.ch_mask & (ULO_VS_CH_FC - 1u)) : -1;
    std::vector<int32_t> out(in);
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = ulo_front::balanced_word(out[i], static_cast<int>(i % ch) == centre ? ml.centre_q16 : ml.rest_q16);
    return out;
}

// faded: the library's stereo words (ulo_vs_ramp_up before the first call);
// in: the interleaved input words in the effect's layout (unbalanced: the
// off signal's).
inline void apply(std::vector<int32_t> &faded, const std::vector<int32_t> &in, const vs_info &info, int strength) {
    const int ch = ulo_front::channel_count(info.ch_mask);
    const int frames = static_cast<int>(faded.size() / 2);
    const int32_t gain = ulo_front::matched_gain_q16(info, 0, strength);
    EXPECT_GT(gain, ulo_front::kUnityQ16);
    std::vector<int32_t> wide(faded.size());
    for (size_t i = 0; i < faded.size(); ++i) wide[i] = ulo_front::matched24(faded[i], gain);
    const ulo_front::downmix dry(info.ch_mask);
    for (int f = 0; f < std::min(frames, ULO_VS_FADE_FRAMES); ++f) {
        int32_t l = 0, r = 0;
        dry.frame(in.data() + static_cast<size_t>(f) * ch, l, r);
        wide[2 * f] += static_cast<int32_t>((static_cast<int64_t>(l) * (ULO_VS_FADE_FRAMES - f)) >> 20);
        wide[2 * f + 1] += static_cast<int32_t>((static_cast<int64_t>(r) * (ULO_VS_FADE_FRAMES - f)) >> 20);
    }
    ulo_front::true_peak_limiter limiter;
    limiter.process(wide.data(), faded.data(), frames);
}

}  // namespace level_reference
