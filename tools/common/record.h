// The effect's configuration record (vs_info) as every front-end builds it,
// from plain values, and the words front-ends take for its settings.
//
//   ulo_front::record_request r;
//   r.preset = "headphone";                     // or "" for the strategy's own
//   r.strategy = ULO_VS_STRATEGY_HEADPHONE;     // or leave unset: the preset's
//   r.ch_mask = 0x3f;                           // 5.1
//   r.sample_rate = 48000;
//   const ulo_front::built_record b = ulo_front::build_record(r);
//   if (!b.error.empty()) ...                   // an unknown preset or field
//   ulo_vs_init(block, &b.info);                // check_record(b.info, mode) first
//
// Order: the preset (named, or the one that suits the strategy), its
// multichannel output gain where the input is not stereo, the mask and
// rate, then the strategy, then each setting in order. Nothing here
// touches the library; it needs only the public header.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "presets.h"
#include "set_option.h"
#include "ulo_vs.h"

namespace ulo_front {

struct record_request {
    std::string_view preset;          // a preset's name; empty: the one that suits the strategy
    std::optional<int32_t> strategy;  // unset: the preset's own
    std::span<const field_setting> settings;  // --set fields, applied in order
    uint32_t ch_mask = 0;
    int32_t sample_rate = 0;
};

struct built_record {
    vs_info info{};
    const preset *from = nullptr;  // the preset the record started from
    std::string error;             // empty on success: "unknown preset 'x'; presets: headphone, speaker"
};
built_record build_record(const record_request &r);

// The strategy words: "headphone" (0), "speaker" (1), "bypass" (pass-through).
std::optional<int32_t> strategy_for_word(std::string_view word);
// The word for a strategy value: 1 and 2 are "speaker", any value but 0,
// 1 and 2 "bypass".
const char *strategy_word(int32_t strategy);
// The help lines of the options every front-end that builds a record
// takes: --preset with each preset's summary, --set with the per-mode
// fields, --set override; in the 79-column layout of the tools' help
// (options at column 2, their text at column 23), ending in a newline.
std::string record_option_help();

// "headphone, speaker or bypass", for messages.
inline constexpr const char *kStrategyWords = "headphone, speaker or bypass";

}  // namespace ulo_front
