#include "presets.h"

namespace ulo_front {

namespace {

// Fields: ch_mask, sample_rate, aux, strategy, delay_gain_front[2],
// delay_gain_back[2], room[2], shelf_type[2], no_damp[2], sur_enh[2],
// cross_level[2], direct_gain[2], post_gain[2], override.
// post_gain is set so that full-scale material does not reach the 24-bit
// limit in either mode (checked with tools/render/check_presets.sh).
constexpr preset kPresets[] = {
    {"headphone", "binaural rendering for headphones",
     vs_info{0, 0, 0, ULO_VS_STRATEGY_HEADPHONE, {9830, 13107}, {13107, 16384}, {1, 0}, {1, 1},
             {0, 0}, {0, 1}, {8192, 8192}, {8192, 6554}, {6200, 8600}, 0},
     {3200, 3000}},
    {"speaker", "crosstalk-shaped rendering for a pair of loudspeakers (stereo input)",
     vs_info{0, 0, 0, ULO_VS_STRATEGY_SPEAKER, {6554, 9830}, {9830, 13107}, {2, 1}, {0, 0},
             {0, 0}, {0, 1}, {16384, 16384}, {13107, 9830}, {6000, 6400}, 0},
     {6000, 6400}},
};

}  // namespace

std::span<const preset> presets() { return kPresets; }

const preset *find_preset(std::string_view name) {
    for (const auto &p : kPresets)
        if (name == p.name) return &p;
    return nullptr;
}

std::string_view preset_names() { return "headphone, speaker"; }

const preset &preset_for_strategy(int32_t strategy) {
    return strategy == 1 || strategy == 2 ? kPresets[1] : kPresets[0];
}

vs_info preset_record(const preset &p, uint32_t ch_mask, int32_t sample_rate) {
    vs_info info = p.info;
    if (ch_mask != ULO_VS_STEREO_ONLY_CH_MASK) {
        info.post_gain[0] = p.post_gain_multich[0];
        info.post_gain[1] = p.post_gain_multich[1];
    }
    info.ch_mask = ch_mask;
    info.sample_rate = sample_rate;
    return info;
}

}  // namespace ulo_front
