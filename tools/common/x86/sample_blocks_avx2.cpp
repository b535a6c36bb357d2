// The float-to-word block conversion with AVX2, eight elements a step;
// chosen by the SSE2 file's words_from_floats where the CPU has AVX2. The
// same steps as the SSE2 version, twice as wide; exactly the reference's
// results (sample_blocks.h).
#include <immintrin.h>

#include "sample_blocks.h"

namespace ulo_front {

// The target attribute as well as the file's -mavx2, for builds that give
// no per-file flags (Android.bp).
__attribute__((target("avx2"))) void words_from_floats_avx2(const float *x, int32_t *w, size_t n) {
    const __m256 scale = _mm256_set1_ps(8388608.0f);  // 2^23
    const __m256 lo = _mm256_set1_ps(-8388608.0f), hi = _mm256_set1_ps(8388607.0f);
    // As in the SSE2 version: maxps and minps return their second operand
    // where either is NaN, so a NaN converts to 0x80000000 and leaves 0.
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256 c = _mm256_min_ps(hi, _mm256_max_ps(lo, _mm256_mul_ps(_mm256_loadu_ps(x + i), scale)));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(w + i), _mm256_slli_epi32(_mm256_cvtps_epi32(c), 8));
    }
    words_from_floats_c(x + i, w + i, n - i);
}

}  // namespace ulo_front
