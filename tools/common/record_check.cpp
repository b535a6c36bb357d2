#include "record_check.h"

#include "channels.h"
#include "fields.h"
#include "rates.h"

namespace ulo_front {

namespace {

std::string range_text(const field_desc &f) {
    if (f.takes_hi - f.takes_lo == 1)
        return std::to_string(f.takes_lo) + " or " + std::to_string(f.takes_hi);
    if (f.takes_hi - f.takes_lo == 2)
        return std::to_string(f.takes_lo) + ", " + std::to_string(f.takes_lo + 1) + " or " +
               std::to_string(f.takes_hi);
    return std::to_string(f.takes_lo) + " to " + std::to_string(f.takes_hi);
}

// The per-mode values the effect refuses (negative delay gains, sur_enh
// other than 0 or 1, checked in that order by ulo_vs_set_mode), then those
// it would use to index its tables.
std::string check_mode(const vs_info &info, int m) {
    for (const char *name : {"delay_gain_front", "delay_gain_back", "sur_enh", "room", "shelf_type"}) {
        const field_desc &f = *find_field(name);
        const int64_t v = load_field(info, f, m);
        if (v < f.takes_lo || v > f.takes_hi)
            return std::string(name) + " is " + std::to_string(v) + " in mode " + std::to_string(m) +
                   "; the effect takes " + range_text(f);
    }
    return "";
}

std::string layout_of(const vs_info &info, const record_words &words) {
    return words.layout.empty() ? layout_name(info.ch_mask) : words.layout;
}

}  // namespace

std::string check_record(const vs_info &info, int32_t mode, const record_words &words) {
    if (ulo_vs_query_channel_support(info.ch_mask) != 0)
        return "the effect does not take the layout " + layout_of(info, words);
    if (!effect_takes_rate(info.sample_rate))
        return "the effect takes 44100 or 48000 Hz, not " + std::to_string(info.sample_rate) + " Hz";
    if (mode != 0 && mode != 1) return "the effect has modes 0 and 1, not " + std::to_string(mode);
    if (std::string e = check_mode(info, 0); !e.empty()) return e;
    if ((info.strategy == 1 || info.strategy == 2) && info.ch_mask != ULO_VS_STEREO_ONLY_CH_MASK) {
        const std::string who = words.strategy.empty() ? "the loudspeaker strategy" : words.strategy;
        return who + " takes stereo input only; this " + words.input + " is " + layout_of(info, words);
    }
    return mode == 1 ? check_mode(info, 1) : "";
}

std::string check_pass_through(const vs_info &info, const record_words &words) {
    if (!ULO_VS_IS_PASS_THROUGH(info.strategy, info.override) || info.ch_mask == ULO_VS_STEREO_ONLY_CH_MASK) return "";
    return "pass-through takes stereo input only and it is " + layout_of(info, words);
}

}  // namespace ulo_front
