// Checks a vs_info record, and the mode to select, before the effect sees
// them, and says in plain words what the effect would refuse, with values
// in decimal as the user gave them. The effect itself reports a refusal
// only as a line on standard output, which a front-end inside another
// program cannot read; with these checks it never has to.
#pragma once

#include <cstdint>
#include <string>

#include "ulo_vs.h"

namespace ulo_front {

// The user's names for what the record holds as numbers.
struct record_words {
    std::string strategy;        // how the strategy was chosen: "the speaker preset",
                                 // "--strategy speaker"; empty: "the loudspeaker strategy"
    std::string layout;          // the input's layout: "5.1"; empty: the mask's name
    std::string input = "file";  // what the input is: "file", "input"
};

// Empty when ulo_vs_init takes the record (it selects mode 0) and
// ulo_vs_set_mode takes `mode`; otherwise the first reason the effect would
// meet, e.g. "the speaker preset takes stereo input only; this file is 5.1"
// or "sur_enh is 2 in mode 0; the effect takes 0 or 1". In the order the
// effect meets them: the channel mask, the rate, the values of mode 0, the
// strategy against the channels, the values of `mode`. room and shelf_type
// beyond 2, which the effect would use to index its tables, are refused too.
std::string check_record(const vs_info &info, int32_t mode, const record_words &words = {});

// Pass-through (ULO_VS_IS_PASS_THROUGH) takes stereo input only; the effect
// refuses it for other input with a line of its own. Empty when the record
// is not pass-through or is stereo; otherwise "pass-through takes stereo
// input only and it is 5.1".
std::string check_pass_through(const vs_info &info, const record_words &words = {});

}  // namespace ulo_front
