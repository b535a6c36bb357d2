// The limiter's interpolator on NEON: the eight mirrored sums and
// differences as two vectors each, their products with the taps widened to
// 64 bits (VMULL/VMLAL.S32) and added across the lanes: the same exact
// integers as the reference, in another order of exact additions.
#include <arm_neon.h>

#include <algorithm>

#include "peak_interp.h"

namespace ulo_front {

namespace {

// x[15 - t] for t = 0 .. 3 from the vector x[12 .. 15].
int32x4_t reversed(int32x4_t v) {
    const int32x4_t r = vrev64q_s32(v);
    return vcombine_s32(vget_high_s32(r), vget_low_s32(r));
}

int64_t dot(int32x4_t a0, int32x4_t a1, const int32_t *c) {
    const int32x4_t c0 = vld1q_s32(c), c1 = vld1q_s32(c + 4);
    int64x2_t acc = vmull_s32(vget_low_s32(a0), vget_low_s32(c0));
    acc = vmlal_s32(acc, vget_high_s32(a0), vget_high_s32(c0));
    acc = vmlal_s32(acc, vget_low_s32(a1), vget_low_s32(c1));
    acc = vmlal_s32(acc, vget_high_s32(a1), vget_high_s32(c1));
    return vgetq_lane_s64(acc, 0) + vgetq_lane_s64(acc, 1);
}

}  // namespace

int64_t segment_peak_q16(const int32_t *x) {
    const int32x4_t lo0 = vld1q_s32(x), lo1 = vld1q_s32(x + 4);
    const int32x4_t hi0 = reversed(vld1q_s32(x + 12)), hi1 = reversed(vld1q_s32(x + 8));
    const int32x4_t s0 = vaddq_s32(lo0, hi0), s1 = vaddq_s32(lo1, hi1);
    const int32x4_t d0 = vsubq_s32(lo0, hi0), d1 = vsubq_s32(lo1, hi1);
    const int64_t outer_sum = dot(s0, s1, kInterpMirrored.outer_sum);
    const int64_t outer_diff = dot(d0, d1, kInterpMirrored.outer_diff);
    const int64_t middle = dot(s0, s1, kInterpMirrored.middle);
    const int64_t first = (outer_sum + outer_diff) / 2, last = (outer_sum - outer_diff) / 2;
    auto mag = [](int64_t v) { return v < 0 ? -v : v; };
    return std::max({mag(first), mag(middle), mag(last)});
}

}  // namespace ulo_front
