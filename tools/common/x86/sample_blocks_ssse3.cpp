// The packing of words to 24 bits with SSSE3's byte shuffle, sixteen words
// a step; chosen by the SSE2 file's pack_words24 where the CPU has SSSE3.
// Exactly the reference's bytes (sample_blocks.h).
#include <tmmintrin.h>

#include "sample_blocks.h"

namespace ulo_front {

// Each group of four words to its twelve top bytes, in the low 12 bytes of
// a register; four such registers make the 48 bytes of sixteen words.
// The target attribute as well as the file's -mssse3, for builds that give
// no per-file flags (Android.bp).
__attribute__((target("ssse3"))) void pack_words24_ssse3(const int32_t *w, uint8_t *p, size_t n) {
    const __m128i top = _mm_setr_epi8(1, 2, 3, 5, 6, 7, 9, 10, 11, 13, 14, 15, -1, -1, -1, -1);
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m128i a = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(w + i)), top);
        const __m128i b = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(w + i + 4)), top);
        const __m128i c = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(w + i + 8)), top);
        const __m128i d = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(w + i + 12)), top);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(p + 3 * i), _mm_or_si128(a, _mm_slli_si128(b, 12)));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(p + 3 * i + 16), _mm_or_si128(_mm_srli_si128(b, 4), _mm_slli_si128(c, 8)));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(p + 3 * i + 32), _mm_or_si128(_mm_srli_si128(c, 8), _mm_slli_si128(d, 4)));
    }
    pack_words24_c(w + i, p + 3 * i, n - i);
}

}  // namespace ulo_front
