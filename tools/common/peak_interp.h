// The true-peak limiter's interpolator: the values at j + 1/4, j + 2/4 and
// j + 3/4 of a 4x oversampling, from the 16 frames j - 7 .. j + 8 of one
// channel (a Kaiser-windowed sinc, beta 7, over +-8 frames, Q16; each
// phase sums to exactly 65536).
//
// The middle phase is symmetric and the outer two are each other's mirror
// images, so the three values come from the sums and differences of
// mirrored frames, x[t] + x[15 - t] and x[t] - x[15 - t], with half the
// products, exactly: for the outer phases p0 and p2, p0 + p2 and p0 - p2
// are formed and halved (their sum and difference are always even).
//
// segment_peak_q16(x) is the largest magnitude of the three values (Q16,
// not rounded), for |x[t]| <= 2^28: every product and sum is exact in 64
// bits. The reference twin ends in _c; the unsuffixed one is the build's
// fastest version: NEON on 32-bit ARM (arm/peak_interp_neon.cpp), the
// reference elsewhere (peak_interp_portable.cpp). Both give the same value
// for every input.
#pragma once

#include <cstdint>

namespace ulo_front {

inline constexpr int kInterpTaps = 16;

inline constexpr int32_t kInterpPhases[3][kInterpTaps] = {
    {-57, 218, -584, 1299, -2602, 5050, -10899, 58823, 19116, -7207, 3618, -1855, 887, -368, 119, -22},
    {-52, 231, -660, 1524, -3112, 6037, -12400, 41200, 41200, -12400, 6037, -3112, 1524, -660, 231, -52},
    {-22, 119, -368, 887, -1855, 3618, -7207, 19116, 58823, -10899, 5050, -2602, 1299, -584, 218, -57},
};

// The mirrored taps, t = 0 .. 7: p0[t] + p0[15 - t], p0[t] - p0[15 - t], p1[t].
struct interp_mirrored_taps {
    int32_t outer_sum[kInterpTaps / 2];
    int32_t outer_diff[kInterpTaps / 2];
    int32_t middle[kInterpTaps / 2];
};

constexpr bool interp_phases_mirror() {
    for (int t = 0; t < kInterpTaps; ++t)
        if (kInterpPhases[1][t] != kInterpPhases[1][kInterpTaps - 1 - t] ||
            kInterpPhases[2][t] != kInterpPhases[0][kInterpTaps - 1 - t])
            return false;
    return true;
}
static_assert(interp_phases_mirror(), "the interpolator's phases must mirror one another");

constexpr interp_mirrored_taps make_interp_mirrored_taps() {
    interp_mirrored_taps m{};
    for (int t = 0; t < kInterpTaps / 2; ++t) {
        m.outer_sum[t] = kInterpPhases[0][t] + kInterpPhases[0][kInterpTaps - 1 - t];
        m.outer_diff[t] = kInterpPhases[0][t] - kInterpPhases[0][kInterpTaps - 1 - t];
        m.middle[t] = kInterpPhases[1][t];
    }
    return m;
}
inline constexpr interp_mirrored_taps kInterpMirrored = make_interp_mirrored_taps();

int64_t segment_peak_q16(const int32_t *x);
int64_t segment_peak_q16_c(const int32_t *x);

}  // namespace ulo_front
