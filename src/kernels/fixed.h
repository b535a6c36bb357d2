// fixed.h - the fixed-point helpers of the kernels and the stages.
//
// Working samples are signed 24-bit values in 32-bit words; gains and
// coefficients are signed Q15. Sums, differences and left shifts wrap at
// 32 bits (done in unsigned arithmetic, so the wrap is well defined); right
// shifts of signed values are arithmetic and floor.
//
// Every helper has internal linkage: each translation unit, whatever its
// instruction-set flags, compiles its own copy, so no vector-flagged copy
// can stand in for the scalar one at link time.
#pragma once

#include <cstdint>

namespace ulo {
namespace {

// a + b, 32-bit wrap. (ARM: ADD.)
constexpr int32_t add32(int32_t a, int32_t b) {
    return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}

// a - b, 32-bit wrap. (ARM: SUB.)
constexpr int32_t sub32(int32_t a, int32_t b) {
    return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}

// -a, 32-bit wrap (INT32_MIN stays INT32_MIN). (ARM: RSB #0.)
constexpr int32_t neg32(int32_t a) { return static_cast<int32_t>(0u - static_cast<uint32_t>(a)); }

// a << n for 0 <= n <= 31, 32-bit wrap. (ARM: LSL.)
constexpr int32_t shl32(int32_t a, int n) {
    return static_cast<int32_t>(static_cast<uint32_t>(a) << n);
}

// 32 x 16 product keeping bits 16..47: floor(x * c / 65536), exact, no
// doubling, never overflows. (ARM: SMULWB.)
constexpr int32_t mul32x16_hi(int32_t x, int16_t c) {
    return static_cast<int32_t>((static_cast<int64_t>(x) * c) >> 16);
}

// Q15 product: x doubled with 32-bit wrap, then mul32x16_hi by the gain g
// (floor). 0x7fff is the largest gain, about 1.0. (ARM: LSL #1, SMULWB.)
constexpr int32_t q15_mul(int32_t x, int16_t g) { return mul32x16_hi(shl32(x, 1), g); }

// Clamp to the signed 24-bit range -0x800000 .. 0x7fffff. (ARM: SSAT #24.)
constexpr int32_t sat24(int32_t x) {
    return x > 0x7fffff ? 0x7fffff : (x < -0x800000 ? -0x800000 : x);
}

}  // namespace
}  // namespace ulo
