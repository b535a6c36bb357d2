// exact_ref.h - exact 64-bit arithmetic for reference computations in the
// stage tests: floors by explicit division, and an explicit 32-bit wrap for
// the references whose sums do wrap. Written without the library's own
// fixed-point helpers, so a slip in those is not copied into a reference.
#pragma once

#include <cstdint>

namespace ulo::test {

// floor(a / d) for d > 0.
constexpr int64_t floor_div(int64_t a, int64_t d) {
    int64_t q = a / d;
    if (a % d != 0 && a < 0) --q;
    return q;
}

// v reduced modulo 2^32 into the signed 32-bit range.
constexpr int32_t wrap32(int64_t v) {
    const int64_t m = v & 0xffffffffLL;
    return static_cast<int32_t>(m >= 0x80000000LL ? m - 0x100000000LL : m);
}

// floor(2 x g / 65536): a Q15 product as the stages form it.
constexpr int64_t rq15(int64_t x, int64_t g) { return floor_div(2 * x * g, 65536); }

}  // namespace ulo::test
