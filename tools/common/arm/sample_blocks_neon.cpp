// The block conversions with NEON (32-bit ARM), four elements a step; the
// tail of a block goes through the reference. Exactly the reference's
// results (sample_blocks.h). The NEON unit's float arithmetic always
// rounds to nearest (ties to even) and flushes denormals to zero, and its
// float-to-integer conversion rounds toward zero: the rounding to a whole
// step is done by adding and subtracting 1.0, and the conversion then meets
// whole steps only. Its integer-to-float conversion rounds to
// nearest.
#include <arm_neon.h>

#include "sample_blocks.h"

namespace ulo_front {

namespace {

// As in the SSE2 version: w / 2^16 rounded to nearest, ties to even, at
// most 32768 (clamped by the saturating narrowing that follows).
inline int32x4_t rounded_s16x4(int32x4_t w) {
    const int32x4_t q = vshrq_n_s32(w, 16);
    const int32x4_t r = vandq_s32(w, vdupq_n_s32(0xffff));
    const int32x4_t odd = vandq_s32(q, vdupq_n_s32(1));
    const uint32x4_t sum = vreinterpretq_u32_s32(vaddq_s32(vaddq_s32(r, vdupq_n_s32(0x7fff)), odd));
    return vaddq_s32(q, vreinterpretq_s32_u32(vshrq_n_u32(sum, 16)));
}

}  // namespace

void words_from_floats(const float *x, int32_t *w, size_t n) {
    const float32x4_t lo = vdupq_n_f32(-1.0f), hi = vdupq_n_f32(1.0f - 1.0f / 8388608.0f);  // 1 - one step
    const uint32x4_t sign = vdupq_n_u32(0x80000000u), one = vdupq_n_u32(0x3f800000u);  // 1.0
    // Clamped to the word's whole steps of 2^-23 (a denormal is 0 already),
    // then v + m - m with m = 1.0 of v's sign rounds to a whole step, as
    // magnitudes from 1 to 2 are spaced 2^-23 apart; the fixed-point
    // conversion with 31 fraction bits is that step count times 2^8,
    // exactly. A NaN stays NaN through all of this, and the conversion
    // makes 0 of it.
    auto word4 = [&](const float *from) {
        const float32x4_t c = vminq_f32(vmaxq_f32(vld1q_f32(from), lo), hi);
        const float32x4_t m = vreinterpretq_f32_u32(vorrq_u32(vandq_u32(vreinterpretq_u32_f32(c), sign), one));
        return vcvtq_n_s32_f32(vsubq_f32(vaddq_f32(c, m), m), 31);
    };
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        vst1q_s32(w + i, word4(x + i));
        vst1q_s32(w + i + 4, word4(x + i + 4));
    }
    words_from_floats_c(x + i, w + i, n - i);
}

// The fixed-point conversion with 31 fraction bits is w / 2^31 rounded to
// nearest: the reference's result in one instruction.
void floats_from_words(const int32_t *w, float *y, size_t n) {
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        vst1q_f32(y + i, vcvtq_n_f32_s32(vld1q_s32(w + i), 31));
        vst1q_f32(y + i + 4, vcvtq_n_f32_s32(vld1q_s32(w + i + 4), 31));
    }
    floats_from_words_c(w + i, y + i, n - i);
}

void add_floats_from_words(const int32_t *w, float *y, size_t n) {
    size_t i = 0;
    for (; i + 4 <= n; i += 4) vst1q_f32(y + i, vaddq_f32(vld1q_f32(y + i), vcvtq_n_f32_s32(vld1q_s32(w + i), 31)));
    add_floats_from_words_c(w + i, y + i, n - i);
}

void words_from_s16(const int16_t *x, int32_t *w, size_t n) {
    size_t i = 0;
    for (; i + 4 <= n; i += 4) vst1q_s32(w + i, vshlq_n_s32(vmovl_s16(vld1_s16(x + i)), 16));
    words_from_s16_c(x + i, w + i, n - i);
}

void s16_from_words(const int32_t *w, int16_t *y, size_t n) {
    size_t i = 0;
    for (; i + 4 <= n; i += 4) vst1_s16(y + i, vqmovn_s32(rounded_s16x4(vld1q_s32(w + i))));
    s16_from_words_c(w + i, y + i, n - i);
}

void add_s16_from_words(const int32_t *w, int16_t *y, size_t n) {
    size_t i = 0;
    for (; i + 4 <= n; i += 4)
        vst1_s16(y + i, vqadd_s16(vld1_s16(y + i), vqmovn_s32(rounded_s16x4(vld1q_s32(w + i)))));
    add_s16_from_words_c(w + i, y + i, n - i);
}

// Eight words at a time, twice a step: loaded as their four byte planes
// (one d register each), of which the upper three, consecutive registers,
// are stored interleaved (ARM is little-endian here, so byte 1 of a word
// is bits 8 to 15).
void pack_words24(const int32_t *w, uint8_t *p, size_t n) {
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const uint8x8x4_t a = vld4_u8(reinterpret_cast<const uint8_t *>(w + i));
        const uint8x8x4_t b = vld4_u8(reinterpret_cast<const uint8_t *>(w + i + 8));
        vst3_u8(p + 3 * i, (uint8x8x3_t{{a.val[1], a.val[2], a.val[3]}}));
        vst3_u8(p + 3 * i + 24, (uint8x8x3_t{{b.val[1], b.val[2], b.val[3]}}));
    }
    pack_words24_c(w + i, p + 3 * i, n - i);
}

}  // namespace ulo_front
