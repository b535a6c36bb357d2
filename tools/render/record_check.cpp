#include "record_check.h"

namespace render {

namespace {

std::string in_mode(const char *field, int64_t value, int m, const char *takes) {
    return std::string(field) + " is " + std::to_string(value) + " in mode " + std::to_string(m) + "; the effect takes " +
           takes;
}

// The per-mode values the effect refuses, or that it would use to index its
// tables (room and shelf_type beyond 2).
std::string check_mode(const vs_info &info, int m) {
    if (info.delay_gain_front[m] < 0) return in_mode("delay_gain_front", info.delay_gain_front[m], m, "0 to 32767");
    if (info.delay_gain_back[m] < 0) return in_mode("delay_gain_back", info.delay_gain_back[m], m, "0 to 32767");
    if (info.sur_enh[m] != 0 && info.sur_enh[m] != 1) return in_mode("sur_enh", info.sur_enh[m], m, "0 or 1");
    if (info.room[m] < 0 || info.room[m] > 2) return in_mode("room", info.room[m], m, "0, 1 or 2");
    if (info.shelf_type[m] < 0 || info.shelf_type[m] > 2) return in_mode("shelf_type", info.shelf_type[m], m, "0, 1 or 2");
    return "";
}

}  // namespace

std::string check_record(const vs_info &info, int32_t mode, const record_words &words) {
    if (ulo_vs_query_channel_support(info.ch_mask) != 0)
        return "the effect does not take the layout " + words.layout;
    if (info.sample_rate != 44100 && info.sample_rate != 48000)
        return "the effect takes 44100 or 48000 Hz, not " + std::to_string(info.sample_rate) + " Hz";
    // Initialisation selects mode 0: its values, then the strategy; then
    // the mode asked for.
    if (std::string e = check_mode(info, 0); !e.empty()) return e;
    // Strategies 1 and 2 are the loudspeaker rendering; 0 and every mask the
    // query takes render for headphones; any other value is pass-through.
    if ((info.strategy == 1 || info.strategy == 2) && info.ch_mask != 0x3)
        return words.strategy + " takes stereo input only; this file is " + words.layout;
    return mode == 1 ? check_mode(info, 1) : "";
}

}  // namespace render
