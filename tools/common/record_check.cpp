#include "record_check.h"

#include "channels.h"
#include "fields.h"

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

std::string check_mode_values(const vs_info &info, int m) {
    for (const auto &f : fields()) {
        const int64_t v = load_field(info, f, m);
        if (v >= f.takes_lo && v <= f.takes_hi) continue;
        std::string where = f.kind == field_kind::i32_single ? "" : " for mode " + std::to_string(m);
        return std::string(f.name) + where + " is " + std::to_string(v) + "; the effect takes " +
               range_text(f);
    }
    return "";
}

}  // namespace

std::string check_record(const vs_info &info, int32_t mode) {
    if (ulo_vs_query_channel_support(info.ch_mask) != 0) {
        return "the effect takes " + layout_list() + " input; channels " + channel_names(info.ch_mask) +
               " are not one of these";
    }
    if (info.sample_rate != ULO_VS_RATE_44100 && info.sample_rate != ULO_VS_RATE_48000)
        return "the effect runs at 44100 or 48000 Hz, not at " + std::to_string(info.sample_rate) + " Hz";
    const bool stereo = info.ch_mask == ULO_VS_STEREO_ONLY_CH_MASK;
    if (ULO_VS_IS_PASS_THROUGH(info.strategy, info.override) && !stereo)
        return "pass-through takes stereo input only; this input is " + layout_name(info.ch_mask);
    if ((info.strategy == 1 || info.strategy == 2) && !stereo)
        return "the loudspeaker strategy takes stereo input only; this input is " + layout_name(info.ch_mask);
    if (mode != 0 && mode != 1) return "mode " + std::to_string(mode) + " does not exist; the effect has modes 0 and 1";
    if (std::string e = check_mode_values(info, 0); !e.empty()) return e;
    if (mode == 1) return check_mode_values(info, 1);
    return "";
}

}  // namespace ulo_front
