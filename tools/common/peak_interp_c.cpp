#include "peak_interp.h"

#include <algorithm>

namespace ulo_front {

int64_t segment_peak_q16_c(const int32_t *x) {
    constexpr int n = kInterpTaps;
    int64_t outer_sum = 0, outer_diff = 0, middle = 0;
    for (int t = 0; t < n / 2; ++t) {
        const int32_t lo = x[t], hi = x[n - 1 - t];  // |lo|, |hi| <= 2^28: their sum fits
        outer_sum += int64_t{kInterpMirrored.outer_sum[t]} * (lo + hi);
        outer_diff += int64_t{kInterpMirrored.outer_diff[t]} * (lo - hi);
        middle += int64_t{kInterpMirrored.middle[t]} * (lo + hi);
    }
    const int64_t first = (outer_sum + outer_diff) / 2, last = (outer_sum - outer_diff) / 2;
    auto mag = [](int64_t v) { return v < 0 ? -v : v; };
    return std::max({mag(first), mag(middle), mag(last)});
}

}  // namespace ulo_front
