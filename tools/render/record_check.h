// Checks a configuration record against what the effect takes, before the
// effect sees it, and says what is wrong in plain words and decimal values,
// as the user gave them. Depends on the public header only.
#pragma once

#include <cstdint>
#include <string>

#include "ulo_vs.h"

namespace render {

// The user's names for two things the record holds as numbers.
struct record_words {
    std::string strategy;  // how the strategy was chosen: "the speaker preset", "--strategy speaker"
    std::string layout;    // the input's layout: "5.1"
};

// Empty when the effect takes the record at initialisation (mode 0) and in
// `mode`; otherwise the first reason, e.g. "the speaker preset takes stereo
// input only; this file is 5.1" or "sur_enh is 2 in mode 0; the effect
// takes 0 or 1".
std::string check_record(const vs_info &info, int32_t mode, const record_words &words);

}  // namespace render
