// fixed.h - the fixed-point helpers every stage uses.
//
// Working samples are signed 24-bit values in 32-bit words; gains and
// coefficients are signed Q15. Sums, differences and left shifts wrap at
// 32 bits (two's complement, done in unsigned arithmetic so the wrap is
// well defined); right shifts of signed values are arithmetic and floor.
#pragma once

#include <cstdint>

namespace ulo {

// a + b, wrapping at 32 bits.
constexpr int32_t add32(int32_t a, int32_t b) {
    return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}

// a - b, wrapping at 32 bits.
constexpr int32_t sub32(int32_t a, int32_t b) {
    return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}

// -a, wrapping at 32 bits (INT32_MIN stays INT32_MIN).
constexpr int32_t neg32(int32_t a) { return static_cast<int32_t>(0u - static_cast<uint32_t>(a)); }

// a << n for 0 <= n <= 31, wrapping at 32 bits.
constexpr int32_t shl32(int32_t a, int n) {
    return static_cast<int32_t>(static_cast<uint32_t>(a) << n);
}

// x doubled with 32-bit wrap, times the Q15 gain g as a 48-bit product,
// shifted right arithmetically by 16 (floor); the low 32 bits. The gain
// 0x7fff is the largest, about 1.0. (ARM: SMULWB of 2x.)
constexpr int32_t q15_mul(int32_t x, int16_t g) {
    const int64_t p = static_cast<int64_t>(shl32(x, 1)) * g;
    return static_cast<int32_t>(p >> 16);
}

// The 32 x 16 product keeping bits 16..47: floor(x * c / 65536), no doubling.
// (ARM: SMULWB.)
constexpr int32_t mul32x16_hi(int32_t x, int16_t c) {
    return static_cast<int32_t>((static_cast<int64_t>(x) * c) >> 16);
}

// Clamp to the signed 24-bit range -0x800000 .. 0x7fffff. (ARM: SSAT #24.)
constexpr int32_t sat24(int32_t x) {
    return x > 0x7fffff ? 0x7fffff : (x < -0x800000 ? -0x800000 : x);
}

}  // namespace ulo
