// exact_ref.h - exact 64-bit arithmetic for reference computations in the
// stage tests: floors by explicit division, for values small enough that
// the library's 32-bit wrap cannot occur.
#pragma once

#include <cstdint>

namespace ulo::test {

// floor(a / d) for d > 0.
constexpr int64_t floor_div(int64_t a, int64_t d) {
    int64_t q = a / d;
    if (a % d != 0 && a < 0) --q;
    return q;
}

// floor(2 x g / 65536): a Q15 product as the stages form it.
constexpr int64_t rq15(int64_t x, int64_t g) { return floor_div(2 * x * g, 65536); }

}  // namespace ulo::test
