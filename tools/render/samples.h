// Sample conversions between the effect's 32-bit words (signal in the top
// 24 bits) and floating point, with the rounding and clamping they need.
#pragma once

#include <cstdint>

namespace render {

// A float sample (full scale 1.0) to the effect's word: rounded to the
// nearest 24-bit step, clamped to the 24-bit range, placed in the top 24
// bits. NaN gives 0. `clamped` tells whether the value lay outside the range.
int32_t word_from_float(double x, bool &clamped);

// A float sample (full scale 1.0) to a word whose top `bits` bits carry it
// (8, 16, 24 or 32): rounded to the nearest step of that width, clamped to
// full scale. `clamped` tells whether it had to be.
int32_t word_at_width(double x, int bits, bool &clamped);

// A word as a float sample: exact, the word divided by 2^31.
inline double float_from_word(int32_t w) { return static_cast<double>(w) / 2147483648.0; }

}  // namespace render
