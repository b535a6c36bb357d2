#include "samples.h"

#include <algorithm>
#include <cmath>

namespace render {

int32_t word_at_width(double x, int bits, bool &clamped) {
    clamped = false;
    if (std::isnan(x)) return 0;
    const double steps = std::ldexp(1.0, bits - 1);  // steps from zero to full scale
    const double v = std::nearbyint(x * steps);
    const double c = std::clamp(v, -steps, steps - 1.0);
    clamped = c != v;
    // c fits the width, so scaling back to the top bits stays in 32 bits.
    return static_cast<int32_t>(static_cast<int64_t>(c) * (int64_t{1} << (32 - bits)));
}

int32_t word_from_float(double x, bool &clamped) { return word_at_width(x, 24, clamped); }

}  // namespace render
