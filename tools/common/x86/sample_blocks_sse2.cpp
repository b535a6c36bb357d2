// The block conversions with SSE2 (every x86-64 CPU has it), four elements
// a step; the tail of a block goes through the reference. Exactly the
// reference's results (sample_blocks.h). The float-to-word conversion and
// the packing take the AVX2 and SSSE3 versions where the CPU has them.
#include <emmintrin.h>

#include "sample_blocks.h"

namespace ulo_front {

namespace {

// Four words w / 2^16 rounded to nearest, ties to even, not yet clamped:
// q + ((r + 0x7fff + (q & 1)) >> 16) with q = w >> 16 and r the low 16
// bits, which stays within 32 bits (at most 32768).
inline __m128i rounded_s16x4(__m128i w) {
    const __m128i q = _mm_srai_epi32(w, 16);
    const __m128i r = _mm_and_si128(w, _mm_set1_epi32(0xffff));
    const __m128i odd = _mm_and_si128(q, _mm_set1_epi32(1));
    const __m128i up = _mm_srli_epi32(_mm_add_epi32(_mm_add_epi32(r, _mm_set1_epi32(0x7fff)), odd), 16);
    return _mm_add_epi32(q, up);
}

}  // namespace

void words_from_floats_sse2(const float *x, int32_t *w, size_t n) {
    const __m128 scale = _mm_set1_ps(8388608.0f);  // 2^23
    const __m128 lo = _mm_set1_ps(-8388608.0f), hi = _mm_set1_ps(8388607.0f);
    // Scaling by 2^23 is exact (an overflow is an infinity, clamped like
    // the value it stands for); clamping to whole bounds before the
    // rounding gives what clamping after it gives. maxps and minps return
    // their second operand where either is NaN, so a NaN comes through
    // both, converts to 0x80000000 and leaves 0 after the shift.
    auto word4 = [&](const float *from) {
        const __m128 c = _mm_min_ps(hi, _mm_max_ps(lo, _mm_mul_ps(_mm_loadu_ps(from), scale)));
        return _mm_slli_epi32(_mm_cvtps_epi32(c), 8);
    };
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        _mm_storeu_si128(reinterpret_cast<__m128i *>(w + i), word4(x + i));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(w + i + 4), word4(x + i + 4));
    }
    words_from_floats_c(x + i, w + i, n - i);
}

// Where the CPU has AVX2 (most x86-64 CPUs since 2013), twice as wide.
void words_from_floats(const float *x, int32_t *w, size_t n) {
    if (__builtin_cpu_supports("avx2")) {
        words_from_floats_avx2(x, w, n);
    } else {
        words_from_floats_sse2(x, w, n);
    }
}

void floats_from_words(const int32_t *w, float *y, size_t n) {
    const __m128 scale = _mm_set1_ps(1.0f / 2147483648.0f);  // 2^-31: exact on a float of a word
    size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(w + i));
        _mm_storeu_ps(y + i, _mm_mul_ps(_mm_cvtepi32_ps(v), scale));
    }
    floats_from_words_c(w + i, y + i, n - i);
}

void add_floats_from_words(const int32_t *w, float *y, size_t n) {
    const __m128 scale = _mm_set1_ps(1.0f / 2147483648.0f);
    size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(w + i));
        const __m128 s = _mm_mul_ps(_mm_cvtepi32_ps(v), scale);
        _mm_storeu_ps(y + i, _mm_add_ps(_mm_loadu_ps(y + i), s));
    }
    add_floats_from_words_c(w + i, y + i, n - i);
}

void words_from_s16(const int16_t *x, int32_t *w, size_t n) {
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(x + i));
        // Each sample into the top half of its word, the low half zero.
        _mm_storeu_si128(reinterpret_cast<__m128i *>(w + i), _mm_unpacklo_epi16(_mm_setzero_si128(), v));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(w + i + 4), _mm_unpackhi_epi16(_mm_setzero_si128(), v));
    }
    words_from_s16_c(x + i, w + i, n - i);
}

void s16_from_words(const int32_t *w, int16_t *y, size_t n) {
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m128i a = rounded_s16x4(_mm_loadu_si128(reinterpret_cast<const __m128i *>(w + i)));
        const __m128i b = rounded_s16x4(_mm_loadu_si128(reinterpret_cast<const __m128i *>(w + i + 4)));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(y + i), _mm_packs_epi32(a, b));  // clamps 32768 to 32767
    }
    s16_from_words_c(w + i, y + i, n - i);
}

void add_s16_from_words(const int32_t *w, int16_t *y, size_t n) {
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m128i a = rounded_s16x4(_mm_loadu_si128(reinterpret_cast<const __m128i *>(w + i)));
        const __m128i b = rounded_s16x4(_mm_loadu_si128(reinterpret_cast<const __m128i *>(w + i + 4)));
        const __m128i s = _mm_packs_epi32(a, b);
        const __m128i old = _mm_loadu_si128(reinterpret_cast<const __m128i *>(y + i));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(y + i), _mm_adds_epi16(old, s));
    }
    add_s16_from_words_c(w + i, y + i, n - i);
}

// Eight words at a time: each word's top 24 bits, two to a 64-bit lane
// (a | b << 24), and each lane's six bytes stored with an 8-byte store that
// the next one partly writes over (x86 is little-endian, so the bytes land
// in the reference's order). The last store reaches two bytes past the
// group: the loop stops while a further word follows.
void pack_words24_sse2(const int32_t *w, uint8_t *p, size_t n) {
    const __m128i low24 = _mm_set_epi32(0, 0xffffff, 0, 0xffffff);
    const __m128i high32 = _mm_set_epi32(-1, 0, -1, 0);
    size_t i = 0;
    for (; i + 9 <= n; i += 8) {
        for (size_t k = 0; k < 8; k += 4) {
            const __m128i v = _mm_srli_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(w + i + k)), 8);
            const __m128i pairs = _mm_or_si128(_mm_and_si128(v, low24), _mm_srli_epi64(_mm_and_si128(v, high32), 8));
            _mm_storel_epi64(reinterpret_cast<__m128i *>(p + 3 * (i + k)), pairs);
            _mm_storel_epi64(reinterpret_cast<__m128i *>(p + 3 * (i + k) + 6), _mm_unpackhi_epi64(pairs, pairs));
        }
    }
    pack_words24_c(w + i, p + 3 * i, n - i);
}

// Most x86-64 CPUs have SSSE3's byte shuffle, which packs in half the
// instructions; the CPU's answer is read once, by the compiler's runtime,
// when the program or library is loaded.
void pack_words24(const int32_t *w, uint8_t *p, size_t n) {
    if (__builtin_cpu_supports("ssse3")) {
        pack_words24_ssse3(w, p, n);
    } else {
        pack_words24_sse2(w, p, n);
    }
}

}  // namespace ulo_front
