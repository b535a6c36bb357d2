#include "record.h"

#include "fields.h"

namespace ulo_front {

built_record build_record(const record_request &r) {
    built_record b;
    const preset *p = r.preset.empty() ? &preset_for_strategy(r.strategy.value_or(ULO_VS_STRATEGY_HEADPHONE))
                                       : find_preset(r.preset);
    if (!p) {
        b.error = "unknown preset '" + std::string(r.preset) + "'; presets: " + std::string(preset_names());
        return b;
    }
    b.from = p;
    b.info = preset_record(*p, r.ch_mask, r.sample_rate);
    if (r.strategy) b.info.strategy = *r.strategy;
    for (const field_setting &s : r.settings) {
        if (!find_field(s.field)) {
            b.error = "unknown field '" + s.field + "'; fields: " + field_list();
            return b;
        }
    }
    apply_settings(b.info, r.settings);
    return b;
}

std::optional<int32_t> strategy_for_word(std::string_view word) {
    if (word == "headphone") return ULO_VS_STRATEGY_HEADPHONE;
    if (word == "speaker") return ULO_VS_STRATEGY_SPEAKER;
    if (word == "bypass") return ULO_VS_STRATEGY_PASS_THROUGH;
    return std::nullopt;
}

const char *strategy_word(int32_t strategy) {
    if (strategy == ULO_VS_STRATEGY_HEADPHONE) return "headphone";
    if (strategy == 1 || strategy == 2) return "speaker";
    return "bypass";
}

std::string record_option_help() {
    std::string names;
    for (const preset &pr : presets())
        names += std::string("                       ") + pr.name + ": " + pr.summary + "\n";
    return R"(  --preset NAME        fill every setting from a preset (default: the one
                       that suits the strategy):
)" + names + R"(  --set FIELD=V0[,V1]  set a per-mode field for mode 0 and mode 1 (one value
                       sets both); fields: )" +
           per_mode_field_help(43, 23, 79) + R"(
  --set override=N     0 none, 1 no ambience, 2 no binaural filter, 3 neither,
                       4 pass-through (stereo input only)
)";
}

}  // namespace ulo_front
