// Block conversions between a host's sample buffers and the effect's words
// (signed 32-bit, the signal in the top 24 bits), for front-ends whose
// conversions run on every sample of every block (the Android effect).
//
// Each function gives exactly, for every element, the scalar conversion of
// samples.h it names: the same word or sample for every one of the 2^32
// float bit patterns and every word, NaN and the infinities included (the
// tests compare them exhaustively). Buffers must not overlap, except that
// the destination may be exactly the source where both have the same
// element size. n counts elements.
//
// Each function has a reference twin ending in _c (plain C++, one element
// at a time); the unsuffixed one is the build's fastest version: SSE2 on
// x86-64 (x86/sample_blocks_sse2.cpp; the float conversion with AVX2 and
// the packing with SSSE3 where the CPU has them, x86/sample_blocks_avx2.cpp
// and x86/sample_blocks_ssse3.cpp), NEON on 32-bit ARM
// (arm/sample_blocks_neon.cpp), the reference elsewhere. The vector
// versions take groups of 4 and leave the tail to the reference.
//
// Rounding: the float conversions round in the current rounding mode, as
// the scalar ones do (to nearest, ties to even, by default); the NEON unit
// always rounds to nearest and flushes denormals to zero, which gives the
// same results (a denormal input is 0 after scaling either way).
#pragma once

#include <cstddef>
#include <cstdint>

namespace ulo_front {

// w[i] = word_from_float(x[i]): x * 2^23 rounded to nearest, clamped to
// -2^23 .. 2^23 - 1, times 2^8; NaN gives 0.
void words_from_floats(const float *x, int32_t *w, size_t n);
void words_from_floats_c(const float *x, int32_t *w, size_t n);

// y[i] = float_from_word(w[i]): w / 2^31 rounded to float.
void floats_from_words(const int32_t *w, float *y, size_t n);
void floats_from_words_c(const int32_t *w, float *y, size_t n);

// y[i] += float_from_word(w[i]), one float addition.
void add_floats_from_words(const int32_t *w, float *y, size_t n);
void add_floats_from_words_c(const int32_t *w, float *y, size_t n);

// w[i] = x[i] * 2^16.
void words_from_s16(const int16_t *x, int32_t *w, size_t n);
void words_from_s16_c(const int16_t *x, int32_t *w, size_t n);

// y[i] = s16_from_word(w[i]): w / 2^16 rounded to nearest (ties to even),
// clamped to 32767.
void s16_from_words(const int32_t *w, int16_t *y, size_t n);
void s16_from_words_c(const int32_t *w, int16_t *y, size_t n);

// y[i] = y[i] + s16_from_word(w[i]), clamped to -32768 .. 32767.
void add_s16_from_words(const int32_t *w, int16_t *y, size_t n);
void add_s16_from_words_c(const int32_t *w, int16_t *y, size_t n);

// Words packed to the 24 bits the effect reads: each word's top three
// bytes, least significant first, 3 n bytes for n words (p must not
// overlap w); unpacking gives the words back with their low 8 bits zero
// (the warm-up's path, the reference alone).
void pack_words24(const int32_t *w, uint8_t *p, size_t n);
void pack_words24_c(const int32_t *w, uint8_t *p, size_t n);
// x86 only: the versions words_from_floats and pack_words24 choose
// between, by what the CPU has.
void words_from_floats_sse2(const float *x, int32_t *w, size_t n);
void words_from_floats_avx2(const float *x, int32_t *w, size_t n);  // where the CPU has AVX2
void pack_words24_sse2(const int32_t *w, uint8_t *p, size_t n);
void pack_words24_ssse3(const int32_t *w, uint8_t *p, size_t n);  // where the CPU has SSSE3
void unpack_words24(const uint8_t *p, int32_t *w, size_t n);

}  // namespace ulo_front
