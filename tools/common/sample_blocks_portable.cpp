// The block conversions where the build has no vector version: the
// reference.
#include "sample_blocks.h"

namespace ulo_front {

void words_from_floats(const float *x, int32_t *w, size_t n) { words_from_floats_c(x, w, n); }
void floats_from_words(const int32_t *w, float *y, size_t n) { floats_from_words_c(w, y, n); }
void add_floats_from_words(const int32_t *w, float *y, size_t n) { add_floats_from_words_c(w, y, n); }
void words_from_s16(const int16_t *x, int32_t *w, size_t n) { words_from_s16_c(x, w, n); }
void s16_from_words(const int32_t *w, int16_t *y, size_t n) { s16_from_words_c(w, y, n); }
void add_s16_from_words(const int32_t *w, int16_t *y, size_t n) { add_s16_from_words_c(w, y, n); }

void pack_words24(const int32_t *w, uint8_t *p, size_t n) { pack_words24_c(w, p, n); }

}  // namespace ulo_front
