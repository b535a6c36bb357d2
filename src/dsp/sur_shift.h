// sur_shift.h - the shift count that sur_enh stands for.
#pragma once

#include <cstdint>

namespace ulo {

// sur_enh is 0 or 1 whenever mode selection succeeds, and the stages shift
// by it. A failed selection can leave a rejected value (2, or -1) in the
// state while the old stages stay in their slots; the count is then taken
// as unsigned and limited to 31, so the shift stays defined.
constexpr int sur_shift(int32_t sur_enh) {
    const auto n = static_cast<uint32_t>(sur_enh);
    return n > 31u ? 31 : static_cast<int>(n);
}

}  // namespace ulo
