// Checks a vs_info record, and the mode to select, before the effect sees
// them, and says in plain words what the effect would refuse. The effect
// itself reports a refusal only as a line on standard output, which a
// front-end inside another program cannot read; with this check it never
// has to. A record that passes is taken by ulo_vs_init and by
// ulo_vs_set_mode for that mode, and runs without the effect printing a
// line per block.
#pragma once

#include <cstdint>
#include <string>

#include "ulo_vs.h"

namespace ulo_front {

// Empty when the effect takes the record in this mode (0 or 1); otherwise
// one line, without a full stop, saying what is wrong and what the effect
// takes, with values in decimal, for example
//   "the loudspeaker strategy takes stereo input only; this input is 5.1"
//   "sur_enh for mode 1 is 2; the effect takes 0 or 1".
// Checked: the channel mask, the rate, the strategy and pass-through
// against the channels, the mode, and the per-mode values of mode 0 (which
// ulo_vs_init selects) and of the mode to select.
std::string check_record(const vs_info &info, int32_t mode);

}  // namespace ulo_front
